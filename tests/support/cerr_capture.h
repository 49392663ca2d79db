/*
 * Swaps the buffer of std::cerr for a string stream that tests read back whole or split into
 * lines; nested captures must end in reverse order.
 */
#pragma once

#include <iostream>
#include <sstream>
#include <string>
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

}  // namespace velmar::testing
