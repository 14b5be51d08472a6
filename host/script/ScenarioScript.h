#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// One command of a scenario script, with its arguments checked and converted. Only the fields
// its kind uses are meaningful.
struct ScenarioCommand {
  enum class Kind {
    Driver,         // id, text = name
    Event,          // id, text = name, doubles, integers, booleans
    Broker,         // text = host, number = port
    Open,           // text = panel name
    Activate,       // text = event line's text
    ActivateLine,   // number = line, from 1
    Send,           // text = event type, values
    Idle,
    Wait,           // milliseconds
    Clock,          // seconds, microseconds
    Perf,           // perf
    FailSubscribe,  // on
    Close,
    Dump,           // text = file, empty for standard output
    Snapshot,       // text = file
  };

  Kind kind = Kind::Idle;
  int line = 0;  // in the script, from 1
  std::string word;  // the command word as written, for messages
  std::string text;
  int id = 0;
  int number = 0;
  int doubles = 0;
  int integers = 0;
  int booleans = 0;
  std::vector<double> doubleValues;
  std::vector<int> integerValues;
  std::vector<int> booleanValues;
  std::int64_t milliseconds = 0;
  std::int32_t seconds = 0;
  std::int32_t microseconds = 0;
  float perf = 0;
  bool on = false;
};

// A parsed scenario script: the commands in order, up to the first line that is not a valid
// command. A bad line does not stop the parse from keeping what came before it, because the
// lines before a bad one still run; the runner reports the error when it reaches that line.
class ScenarioScript {
 public:
  // Bounds on a script: the file's size, a name's length in characters, and the values of one
  // kind that one send may carry (as many as an OSC message's arguments).
  static constexpr size_t MaxFileSize = size_t{64} << 20;
  static constexpr size_t MaxNameLength = 256;
  static constexpr int MaxValues = 64;

  struct Error {
    int line = 0;
    std::string message;  // what is wrong, without the FILE:LINE: prefix
  };

  // name is how messages call the script (its file's path, most often).
  static ScenarioScript Parse(const std::string& text, const std::string& name);

  const std::string& GetName() const { return name_; }
  const std::vector<ScenarioCommand>& GetCommands() const { return commands_; }
  const std::optional<Error>& GetError() const { return error_; }

  // "NAME:LINE: message", the one line a person sees.
  std::string FormatError(int line, const std::string& message) const;

  // Splits one line into words: blanks separate, "#" outside quotes starts a comment, a word in
  // double quotes may hold blanks, \" and \\. False, with a reason, for a malformed line.
  static bool SplitWords(const std::string& line, std::vector<std::string>* words, std::string* reason);

  // A word as messages show it: quoted, escaped by QORSafeText (with \" for a quote) so that
  // the message stays one line and safe for a terminal.
  static std::string Quote(const std::string& word);

 private:
  std::string name_;
  std::vector<ScenarioCommand> commands_;
  std::optional<Error> error_;
};
