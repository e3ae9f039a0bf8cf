// Another writer of an image, as a second quelbex would be: opens PATH (created already) through
// the platform layer, with the share mode and marks of quelbex's image writer, writes TEXT over it
// and holds it for a few seconds in the background.
//   hold_image PATH TEXT

#include <unistd.h>

#include <cstring>

#include "platform/file.h"

int main(int argc, char* argv[]) {
  if (argc != 3) return 2;
  platform::OpenResult opened =
      platform::OpenFile(argv[1], platform::Access::kWrite, platform::Share::kWrite,
                         platform::Disposition::kOpenAlways);
  if (!opened.file.is_open()) return 1;
  if (platform::Write(opened.file, argv[2], std::strlen(argv[2])).error != 0) return 1;
  if (fork() == 0) {
    for (int stream = 0; stream <= 2; ++stream) close(stream);  // nobody waits for the holder
    sleep(3);
    _exit(0);
  }
  // The parent's handle goes with it; the child's copy keeps the marks.
  opened.file.release();
  return 0;
}
