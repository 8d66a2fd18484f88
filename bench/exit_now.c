/* SPDX-License-Identifier: MIT
 *
 * A statically linked C program that only exits: the floor of a process
 * start, against which the command's --version is measured. */
int main(void) {
  return 0;
}
