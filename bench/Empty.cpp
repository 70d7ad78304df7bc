// The floor of the process benchmark: a C++ program that does nothing, linked the default way.
int main() { return 0; }
