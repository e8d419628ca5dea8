// Nothing to run: the program exists so that linking every object of the wire library with the
// kernel alone proves it needs nothing of the floors above it.
int main() { return 0; }
