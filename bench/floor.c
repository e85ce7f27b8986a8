/* The floor for the program's start-up cost: a program, linked as the
   release program is (bench/CMakeLists.txt), that writes the program's
   output in the same writes (each report line whole, then the listing byte
   by byte), closes standard output as the program does, and does nothing
   else. bench/startup.sh checks that both print the same bytes in as many
   writes. It is a measuring reference, not part of the program, so it
   checks no result. */

#include <unistd.h>

static const char kFirstLine[] =
    "{newLeague map[] map[fifth:4 first:1 fourth:3 second:2 third:7]}\n";
static const char kSecondLine[] = "[first second fourth fifth third]\n";
static const char kListing[] = "first\nsecond\nfourth\nfifth\nthird";

/* `(void)!` and not `(void)`: where glibc declares write warn_unused_result
   (with _FORTIFY_SOURCE), GCC warns even about a call cast to void. */
int main(void) {
  (void)!write(STDOUT_FILENO, kFirstLine, sizeof kFirstLine - 1);
  (void)!write(STDOUT_FILENO, kSecondLine, sizeof kSecondLine - 1);
  for (const char* byte = kListing; *byte != '\0'; ++byte) {
    (void)!write(STDOUT_FILENO, byte, 1);
  }
  (void)close(STDOUT_FILENO);
  return 0;
}
