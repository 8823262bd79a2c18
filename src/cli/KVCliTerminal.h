// The terminal kvcm talks to: questions the window asks in a message box, secrets read from
// files or stdin, pass phrases read without echo.
#pragma once

#include <string>

namespace kv::cli {

struct TContext;

class TTerminal {
 public:
  // True when stdin is a terminal, so that a question can be answered.
  virtual bool Interactive() const;
  // Asks `question` (the window's text) on stderr and reads the answer from stdin: true for
  // "y" or "yes". Raises EFailed when stdin is no terminal.
  virtual bool Ask(const std::string& question);
  // Reads a line from the terminal with echo off (the pass phrase of a protected PEM key).
  // Raises EFailed when there is no terminal.
  virtual std::string AskHidden(const std::string& prompt);
  virtual ~TTerminal() = default;
};

// The question the window asks before a change: true with --yes; asked on the terminal when
// there is one; raises EFailed naming --yes when there is none. An answer other than yes raises
// EFailed "Nothing was done: the answer was no".
void Confirm(TContext& ctx, const std::string& question);

// A secret from a file, or from stdin for "-": the file's bytes without one final line break.
// Raises EFailed naming the file when it cannot be read.
std::string ReadSecretFile(const std::string& fileName, const std::string& what);

// Overwrites the bytes of a secret before its memory is given back.
void Wipe(std::string& secret) noexcept;

}  // namespace kv::cli
