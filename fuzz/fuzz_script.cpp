// The scenario script parser on arbitrary text. Beyond not crashing, it must keep what it
// promises the runner and the person reading its messages: commands in line order, an error
// only after the last command it kept, messages on one line with nothing a terminal would
// act on, and arguments within the ranges the runner relies on.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "ScenarioScript.h"

namespace {

bool TerminalSafe(const std::string& text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

// A word quoted for a message reads back as that word, when it holds no control character
// (those are shown as \xNN, which scripts do not accept).
void CheckQuoteReadsBack(const std::string& word) {
  if (!TerminalSafe(word)) return;
  std::vector<std::string> words;
  std::string reason;
  FUZZ_CHECK(ScenarioScript::SplitWords(ScenarioScript::Quote(word), &words, &reason));
  FUZZ_CHECK(words.size() == 1 && words[0] == word);
}

void CheckCommand(const ScenarioCommand& command) {
  using Kind = ScenarioCommand::Kind;
  FUZZ_CHECK(!command.word.empty());
  switch (command.kind) {
    case Kind::Event:
      for (int size : {command.doubles, command.integers, command.booleans}) FUZZ_CHECK(size >= 0 && size <= 4096);
      break;
    case Kind::ActivateLine:
      FUZZ_CHECK(command.number >= 1);
      break;
    case Kind::Wait:
      FUZZ_CHECK(command.milliseconds >= 0);
      break;
    case Kind::Clock:
      FUZZ_CHECK(command.seconds >= 0 && command.microseconds >= 0 && command.microseconds <= 999999);
      break;
    case Kind::Snapshot:
      FUZZ_CHECK(!command.text.empty());
      break;
    default:
      break;
  }
  if (command.kind != Kind::Send)
    FUZZ_CHECK(command.doubleValues.empty() && command.integerValues.empty() && command.booleanValues.empty());
  CheckQuoteReadsBack(command.text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const ScenarioScript script = ScenarioScript::Parse(text, "fuzz.vrs");

  int previous = 0;
  for (const ScenarioCommand& command : script.GetCommands()) {
    FUZZ_CHECK(command.line > previous);
    previous = command.line;
    CheckCommand(command);
  }
  if (const auto& error = script.GetError()) {
    FUZZ_CHECK(error->line > previous);
    FUZZ_CHECK(!error->message.empty());
    FUZZ_CHECK(TerminalSafe(script.FormatError(error->line, error->message)));
  }
  return 0;
}
