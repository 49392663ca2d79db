#pragma once

#include <functional>
#include <iostream>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

namespace velmar::testing {

// Redirects std::cerr into a string for the lifetime of the object.
class CerrCapture {
public:
    CerrCapture() : old_(std::cerr.rdbuf(buffer_.rdbuf())) {}
    CerrCapture(const CerrCapture&) = delete;
    CerrCapture& operator=(const CerrCapture&) = delete;
    ~CerrCapture() { std::cerr.rdbuf(old_); }

    std::string text() const { return buffer_.str(); }

    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::istringstream in(buffer_.str());
        for (std::string line; std::getline(in, line);) {
            out.push_back(line);
        }
        return out;
    }

private:
    // Must stay declared before old_, whose initialiser uses it: members are initialised in
    // declaration order.
    std::ostringstream buffer_;
    std::streambuf* old_;
};

// Redirects std::cerr for the lifetime of the object and calls `on_line`
// with every line written to it, on the thread that ends the line: a test
// can act the moment a search reports that it reached some point.
class CerrLineWatch : private std::streambuf {
public:
    explicit CerrLineWatch(std::function<void(const std::string&)> on_line)
        : on_line_(std::move(on_line)), old_(std::cerr.rdbuf(this)) {}
    CerrLineWatch(const CerrLineWatch&) = delete;
    CerrLineWatch& operator=(const CerrLineWatch&) = delete;
    ~CerrLineWatch() override { std::cerr.rdbuf(old_); }

private:
    int_type overflow(int_type c) override {
        if (c == traits_type::eof()) {
            return traits_type::not_eof(c);
        }
        const std::lock_guard lock(mutex_);
        if (c == '\n') {
            on_line_(line_);
            line_.clear();
        } else {
            line_.push_back(static_cast<char>(c));
        }
        return c;
    }

    std::function<void(const std::string&)> on_line_;
    std::mutex mutex_;
    std::string line_;
    std::streambuf* old_;
};

}  // namespace velmar::testing
