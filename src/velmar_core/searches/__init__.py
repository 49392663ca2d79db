"""The searches: annealing chains and hunts, the exhaustive fidelity searches, the extent, the pursuit, the ranks."""
