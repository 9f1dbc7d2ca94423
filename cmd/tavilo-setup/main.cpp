// The setup program; its installer arrives with the machine-wide install work.
int main() { return 0; }
