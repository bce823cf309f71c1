// Entry point: picks the process mode from the command line and hands over.
int main() { return 0; }
