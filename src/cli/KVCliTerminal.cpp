/*
 * Puts yes/no questions to the person at the terminal and reads secrets from a file, stdin or a
 * hidden prompt. Confirm is the gate before a change: --yes passes at once, while a missing
 * terminal or any answer but yes raises EFailed, so a plain return means go ahead. Questions go to
 * stderr and stay out of piped output. AskHidden talks to /dev/tty instead, so it works with stdin
 * redirected.
 */
#include "KVCliTerminal.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "KV.Common.Secret.h"
#include "KVCli.h"

namespace kv::cli {

namespace {

std::string Lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

std::string Trimmed(const std::string& text) {
  const size_t a = text.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return {};
  const size_t b = text.find_last_not_of(" \t\r\n");
  return text.substr(a, b - a + 1);
}

}  // namespace

bool TTerminal::Interactive() const {
  return ::isatty(STDIN_FILENO) == 1;
}

bool TTerminal::Ask(const std::string& question) {
  if (!Interactive()) throw EFailed("no terminal to ask: " + question);
  std::string text = question;
  for (size_t p; (p = text.find("\r\n")) != std::string::npos;) text.replace(p, 2, "\n");
  std::cerr << text << " [y/N] " << std::flush;
  std::string answer;
  // End of input counts as no, like an empty line.
  if (!std::getline(std::cin, answer)) return false;
  answer = Lower(Trimmed(answer));
  return answer == "y" || answer == "yes";
}

std::string TTerminal::AskHidden(const std::string& prompt) {
  const int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) throw EFailed("no terminal to ask for the " + prompt);
  termios old{};
  // When the settings cannot be read the prompt still runs with echo unchanged, and nothing is
  // restored afterwards.
  const bool haveTermios = ::tcgetattr(fd, &old) == 0;
  if (haveTermios) {
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // Line mode lets the person correct typing with backspace before read() delivers anything.
    quiet.c_lflag |= ICANON;
    ::tcsetattr(fd, TCSANOW, &quiet);
  }
  const std::string ask = prompt + ": ";
  [[maybe_unused]] ssize_t w = ::write(fd, ask.data(), ask.size());
  std::string line;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  if (haveTermios) ::tcsetattr(fd, TCSANOW, &old);
  // The typed Enter was not echoed, so the cursor is moved on here.
  w = ::write(fd, "\n", 1);
  ::close(fd);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

void Confirm(TContext& ctx, const std::string& question) {
  if (ctx.Args.Has("--yes")) return;
  if (!ctx.Terminal.Interactive()) {
    std::string text = question;
    for (size_t p; (p = text.find("\r\n")) != std::string::npos;) text.replace(p, 2, " ");
    throw EFailed(text +
                  "\nNothing was done: stdin is no terminal to answer on; give --yes to "
                  "answer yes.");
  }
  if (!ctx.Terminal.Ask(question)) throw EFailed("Nothing was done: the answer was no.");
}

std::string ReadSecretFile(const std::string& fileName, const std::string& what) {
  std::string secret;
  if (fileName == "-") {
    // Takes stdin to its end, so no later question can be answered from it.
    secret.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  } else {
    std::ifstream in(fileName, std::ios::binary);
    if (!in)
      throw EFailed("The " + what + " file \"" + fileName +
                    "\" cannot be read: " + std::strerror(errno));
    secret.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) throw EFailed("The " + what + " file \"" + fileName + "\" cannot be read");
  }
  // Order matters: "abc\r\n" loses "\n", then "\r", and gives "abc"; "abc\n\n" keeps its first
  // "\n".
  if (!secret.empty() && secret.back() == '\n') secret.pop_back();
  if (!secret.empty() && secret.back() == '\r') secret.pop_back();
  return secret;
}

void Wipe(std::string& secret) noexcept {
  WipeString(secret);
}

}  // namespace kv::cli
