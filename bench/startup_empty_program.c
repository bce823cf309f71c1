/* The reference for start-up: a process that only execs and exits. */
int main(void) {
  return 0;
}
