// permit: sets the mode of the one file named on the command line to 0777.
//
// Prints nothing. Exit status: 0 when the mode was changed, 1 when there is
// not exactly one argument, 255 when chmod fails (its -1 keeps only its low
// eight bits as an exit status). The path is taken as given, even when it
// looks like an option; a symbolic link is followed to its target.
#include <sys/stat.h>

int main(int argc, char** argv) {
  if (argc != 2) return 1;
  return chmod(argv[1], 0777);
}
