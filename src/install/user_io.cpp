/*
 * Asks the user yes/no questions and shows results, choosing between the boxes and the streams
 * held in a UserIo. standardUserIo() fills in the streams and leaves both boxes empty, so the
 * caller must set them for windows to appear.
 */
#include "install/user_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <iostream>
#include <istream>
#include <ostream>

#include "core/strings.h"

namespace zevrin::install {

namespace {

bool isYes(std::string answer) {
  answer = trimSpace(answer);
  // Without the cast, a byte of a non-ASCII letter could reach tolower as a negative value, which
  // is undefined.
  for (char& c : answer) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return answer == "da" || answer == "d";
}

}  // namespace

UserIo standardUserIo(bool guiMessages) {
  UserIo io;
  io.guiMessages = guiMessages;
  // F_GETFD fails when descriptor 2 is not open.
  io.consoleReady = ::fcntl(2, F_GETFD) != -1;
  io.terminal = ::isatty(0) == 1 && ::isatty(2) == 1;
  io.in = &std::cin;
  io.out = &std::cout;
  io.err = &std::cerr;
  return io;
}

Answer askYesNo(const UserIo& io, const std::string& question) {
  if (io.questionBox) {
    auto yes = io.questionBox(question);
    if (yes.ok()) return *yes ? Answer::Yes : Answer::No;
  }
  if (!io.terminal || !io.in || !io.err) return Answer::NotAsked;
  *io.err << question << "\n(da/ne) " << std::flush;
  std::string line;
  // End of input counts as No.
  if (!std::getline(*io.in, line)) return Answer::No;
  return isYes(line) ? Answer::Yes : Answer::No;
}

void report(const UserIo& io, const std::string& text) {
  if (io.guiMessages && io.infoBox && io.infoBox(text)) return;
  if (io.out) *io.out << text << std::endl;
}

}  // namespace zevrin::install
