// The scenario script parser on arbitrary text. Beyond not crashing, it must keep what it
// promises the runner and the person reading its messages: commands in line order, an error
// only after the last command it kept, messages on one line with nothing a terminal would
// act on, and arguments within the ranges the runner relies on.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "text/QORSafeText.h"
#include "script/ScenarioScript.h"

namespace {

// Nothing in text that the escaping would change but a backslash: valid UTF-8 without
// controls, bidirectional or zero-width characters.
bool TerminalSafe(const std::string& text) {
  std::string doubled;
  for (char c : text) doubled += c == '\\' ? std::string("\\\\") : std::string(1, c);
  return QORSafeText(text) == doubled;
}

size_t Characters(const std::string& text) {
  size_t count = 0;
  for (char c : text) count += (static_cast<unsigned char>(c) & 0xc0) != 0x80;
  return count;
}

// A word quoted for a message reads back as that word, when it holds nothing the escaping
// shows as \xNN or \u{N} (which scripts do not accept inside quotes).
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
  for (size_t count : {command.doubleValues.size(), command.integerValues.size(), command.booleanValues.size()})
    FUZZ_CHECK(count <= static_cast<size_t>(ScenarioScript::MaxValues));
  if (command.kind != Kind::Dump && command.kind != Kind::Snapshot)
    FUZZ_CHECK(Characters(command.text) <= ScenarioScript::MaxNameLength);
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
