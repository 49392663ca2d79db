"""Linear algebra on states: fits by the span of given states, and projections onto a Pauli string's eigenspace."""
