/*
 * Turns a script's text into typed commands, each with its line number, without touching the panel
 * or the service. Parse goes line by line: SplitWords breaks the line into words, the syntax table
 * gives the command's kind and argument counts, and ParseArguments converts the words into the
 * command's fields. The helpers report failure as false with a text in reason, to which callers
 * may add the name of the argument. The first failure stops the reading, but the commands before
 * it stay in the script beside the error, so that they can still be run.
 */
#include "script/ScenarioScript.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <sstream>

#include "base/QORBudget.h"
#include "base/QORInputFile.h"
#include "text/QORSafeText.h"

namespace {
using Kind = ScenarioCommand::Kind;

// How many words follow the command word. Commands with options take their positional words
// first; every word after them must be KEY=VALUE.
struct Syntax {
  const char* word;
  Kind kind;
  int minArgs;
  // For a command with options this does not limit the line: the words beyond it go to
  // ParseOptions.
  int maxArgs;
  bool options;
  const char* usage;
};

// ParseArguments reads its positional words without checking that they are there, so a row's
// minArgs must not fall below what its case reads. For the commands with options, the index passed
// to ParseOptions (3 for event, 2 for send) is one more than the count here.
constexpr Syntax kSyntax[] = {
    {"driver", Kind::Driver, 2, 2, false, "driver ID NAME"},
    {"event", Kind::Event, 2, 2, true, "event ID NAME [doubles=N] [integers=N] [booleans=N]"},
    {"broker", Kind::Broker, 2, 2, false, "broker HOST PORT"},
    {"open", Kind::Open, 0, 1, false, "open [NAME]"},
    {"activate", Kind::Activate, 1, 1, false, "activate NAME"},
    {"activate-line", Kind::ActivateLine, 1, 1, false, "activate-line N"},
    {"send", Kind::Send, 1, 1, true, "send NAME [d=V,...] [i=V,...] [b=V,...]"},
    {"idle", Kind::Idle, 0, 0, false, "idle"},
    {"wait", Kind::Wait, 1, 1, false, "wait MS"},
    {"clock", Kind::Clock, 2, 2, false, "clock SEC USEC"},
    {"perf", Kind::Perf, 1, 1, false, "perf VALUE"},
    {"fail-subscribe", Kind::FailSubscribe, 1, 1, false, "fail-subscribe on|off"},
    {"close", Kind::Close, 0, 0, false, "close"},
    {"dump", Kind::Dump, 0, 1, false, "dump [FILE]"},
    {"snapshot", Kind::Snapshot, 1, 1, false, "snapshot FILE"},
};

// A prototype's sizes are bounded so that a typo cannot ask for millions of values.
constexpr int kMaxPrototypeSize = 4096;
// The clock's seconds are 32-bit; a wait can never be longer than the whole clock.
constexpr std::int64_t kMaxWaitMilliseconds = std::int64_t{std::numeric_limits<std::int32_t>::max()} * 1000;

// from_chars stops at the first character it cannot use, so an end pointer short of the word's end
// means trailing text: "12x" is not a whole number, and neither is "+5", for it takes no plus
// sign. Digits too many for 64 bits still form a number, so they are reported as out of range and
// not as malformed. On failure value is left as it was.
bool ParseInteger(const std::string& word, std::int64_t min, std::int64_t max, std::int64_t* value,
                  std::string* reason) {
  std::int64_t parsed = 0;
  const char* end = word.data() + word.size();
  auto [ptr, ec] = std::from_chars(word.data(), end, parsed);
  if (word.empty() || ptr != end || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    *reason = ScenarioScript::Quote(word) + " is not a whole number";
    return false;
  }
  if (ec == std::errc::result_out_of_range || parsed < min || parsed > max) {
    *reason = ScenarioScript::Quote(word) + " is out of range (" + std::to_string(min) + " to " +
              std::to_string(max) + ")";
    return false;
  }
  *value = parsed;
  return true;
}

// The limits must lie within int, as those of each caller here do, for the cast to keep the value.
bool ParseInt(const std::string& word, std::int64_t min, std::int64_t max, int* value, std::string* reason) {
  std::int64_t parsed = 0;
  if (!ParseInteger(word, min, max, &parsed, reason)) return false;
  *value = static_cast<int>(parsed);
  return true;
}

constexpr std::int64_t kIntMin = std::numeric_limits<int>::min();
constexpr std::int64_t kIntMax = std::numeric_limits<int>::max();

// A decimal number, or inf, -inf, nan. Values beyond the type's range are refused rather than
// silently turned into infinities: a script that wants an infinity says so.
template <class T>
bool ParseReal(const std::string& word, T* value, std::string* reason) {
  if (word == "inf" || word == "-inf" || word == "nan") {
    *value = word == "nan" ? std::numeric_limits<T>::quiet_NaN()
                           : (word == "inf" ? std::numeric_limits<T>::infinity() : -std::numeric_limits<T>::infinity());
    return true;
  }
  T parsed = 0;
  const char* end = word.data() + word.size();
  auto [ptr, ec] = std::from_chars(word.data(), end, parsed, std::chars_format::general);
  // from_chars also reads other spellings, such as "infinity" or "NAN"; the finite test refuses
  // them, which leaves the three words above as the one way to ask for such a value. When a number
  // is too large, parsed keeps its 0 and passes this test, so "1e999" reaches the range message
  // below.
  if (word.empty() || ptr != end || (ec != std::errc() && ec != std::errc::result_out_of_range) ||
      !std::isfinite(parsed)) {
    *reason = ScenarioScript::Quote(word) + " is not a number (a decimal, inf, -inf or nan)";
    return false;
  }
  if (ec == std::errc::result_out_of_range) {
    *reason = ScenarioScript::Quote(word) + " is out of range";
    return false;
  }
  *value = parsed;
  return true;
}

// Empty items are kept so that the caller can refuse them: "1,,2" gives "1", "" and "2", a comma
// at the end gives a last empty item, and an empty list gives one empty item.
std::vector<std::string> SplitList(const std::string& list) {
  std::vector<std::string> items;
  std::string::size_type start = 0;
  for (;;) {
    const auto comma = list.find(',', start);
    items.push_back(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return items;
}

// A list has one value more than it has commas, so as many commas as MaxValues already mean one
// value too many. Values are appended as they are read; a list that fails halfway leaves some in
// the command, which Parse then drops.
bool ParseValueList(const std::string& key, const std::string& list, ScenarioCommand* command, std::string* reason) {
  // Counted before a value is converted: a line of millions of values stops at once.
  if (std::count(list.begin(), list.end(), ',') >= ScenarioScript::MaxValues) {
    *reason = key + "= holds more than " + std::to_string(ScenarioScript::MaxValues) + " values";
    return false;
  }
  for (const std::string& item : SplitList(list)) {
    if (item.empty()) {
      *reason = key + "= needs a value between every pair of commas and at least one value";
      return false;
    }
    std::string why;
    if (key == "d") {
      double value = 0;
      if (!ParseReal(item, &value, &why)) {
        *reason = "d=: " + why;
        return false;
      }
      command->doubleValues.push_back(value);
    } else {
      // Booleans are read as whole numbers of the full int range, just like integers, and not only
      // as 0 and 1.
      int value = 0;
      if (!ParseInt(item, kIntMin, kIntMax, &value, &why)) {
        *reason = key + "=: " + why;
        return false;
      }
      (key == "i" ? command->integerValues : command->booleanValues).push_back(value);
    }
  }
  return true;
}

// The KEY=VALUE words after the positional ones. Each key may appear once.
bool ParseOptions(const std::vector<std::string>& words, size_t first, ScenarioCommand* command, std::string* reason) {
  const bool isEvent = command->kind == Kind::Event;
  // A plain search is enough: only three keys are known for either command, so a fourth option has
  // to repeat one and is refused.
  std::vector<std::string> seen;
  for (size_t i = first; i < words.size(); ++i) {
    const std::string& word = words[i];
    const auto equals = word.find('=');
    // A word without an equals sign becomes the key as a whole, and the test below refuses it even
    // when it spells a known key.
    const std::string key = equals == std::string::npos ? word : word.substr(0, equals);
    const bool known = isEvent ? (key == "doubles" || key == "integers" || key == "booleans")
                               : (key == "d" || key == "i" || key == "b");
    if (equals == std::string::npos || !known) {
      *reason = "unknown argument " + ScenarioScript::Quote(word) +
                (isEvent ? " (doubles=N, integers=N or booleans=N)" : " (d=V,..., i=V,... or b=V,...)");
      return false;
    }
    for (const std::string& s : seen) {
      if (s == key) {
        *reason = key + "= is given twice";
        return false;
      }
    }
    seen.push_back(key);
    const std::string value = word.substr(equals + 1);
    std::string why;
    if (isEvent) {
      int* size = key == "doubles" ? &command->doubles : key == "integers" ? &command->integers : &command->booleans;
      if (!ParseInt(value, 0, kMaxPrototypeSize, size, &why)) {
        *reason = key + "=: " + why;
        return false;
      }
    } else if (!ParseValueList(key, value, command, reason)) {
      return false;
    }
  }
  return true;
}

// Counts UTF-8 characters, not bytes, by passing over continuation bytes, whose top two bits are
// 10: the two bytes C3 A9 form one letter and count as 1. The limit on names is thus the same for
// every alphabet.
size_t Characters(const std::string& text) {
  size_t count = 0;
  for (char c : text) count += (static_cast<unsigned char>(c) & 0xc0) != 0x80;
  return count;
}

bool ParseArguments(const std::vector<std::string>& words, ScenarioCommand* command, std::string* reason) {
  // Index 0 is the first word after the command word. Parse has compared the number of words with
  // the syntax table before this is used.
  auto arg = [&](size_t i) -> const std::string& { return words[1 + i]; };
  std::string why;
  auto fail = [&](const std::string& what) {
    *reason = command->word + ": " + what;
    return false;
  };
  // Names (of drivers, event types, the panel, the broker's host) are labels of one line; the
  // bound is the device map's. The first word of every command that has one is its name.
  const bool named = command->kind == Kind::Driver || command->kind == Kind::Event || command->kind == Kind::Broker ||
                     command->kind == Kind::Open || command->kind == Kind::Activate || command->kind == Kind::Send;
  if (named) {
    // The index counts the command word: in "driver 3 Left" the name is words[2], in "activate
    // Left" it is words[1]. The size test below is for open, whose name may be left out.
    const size_t name = command->kind == Kind::Driver || command->kind == Kind::Event ? 2 : 1;
    if (words.size() > name && Characters(words[name]) > ScenarioScript::MaxNameLength)
      return fail("the name is longer than " + std::to_string(ScenarioScript::MaxNameLength) + " characters");
  }
  switch (command->kind) {
    case Kind::Driver:
      if (!ParseInt(arg(0), kIntMin, kIntMax, &command->id, &why)) return fail("ID " + why);
      command->text = arg(1);
      return true;
    case Kind::Event:
      if (!ParseInt(arg(0), kIntMin, kIntMax, &command->id, &why)) return fail("ID " + why);
      command->text = arg(1);
      if (!ParseOptions(words, 3, command, &why)) return fail(why);
      return true;
    case Kind::Broker:
      command->text = arg(0);
      if (!ParseInt(arg(1), kIntMin, kIntMax, &command->number, &why)) return fail("PORT " + why);
      return true;
    case Kind::Open:
      // Only a missing word gives the default; an explicit "" opens the panel with an empty name.
      command->text = words.size() > 1 ? arg(0) : "VRMonitor";
      return true;
    case Kind::Activate:
      command->text = arg(0);
      return true;
    case Kind::ActivateLine:
      if (!ParseInt(arg(0), 1, kIntMax, &command->number, &why)) return fail("N " + why);
      return true;
    case Kind::Send:
      command->text = arg(0);
      if (!ParseOptions(words, 2, command, &why)) return fail(why);
      return true;
    case Kind::Wait:
      if (!ParseInteger(arg(0), 0, kMaxWaitMilliseconds, &command->milliseconds, &why)) return fail("MS " + why);
      return true;
    case Kind::Clock: {
      int seconds = 0;
      int microseconds = 0;
      if (!ParseInt(arg(0), 0, kIntMax, &seconds, &why)) return fail("SEC " + why);
      // Microseconds stay within one second: 1000000 is refused, not carried over into the
      // seconds.
      if (!ParseInt(arg(1), 0, 999999, &microseconds, &why)) return fail("USEC " + why);
      command->seconds = seconds;
      command->microseconds = microseconds;
      return true;
    }
    case Kind::Perf:
      if (!ParseReal(arg(0), &command->perf, &why)) return fail("VALUE " + why);
      return true;
    case Kind::FailSubscribe:
      if (arg(0) != "on" && arg(0) != "off") return fail("expected on or off, not " + ScenarioScript::Quote(arg(0)));
      command->on = arg(0) == "on";
      return true;
    case Kind::Dump:
      command->text = words.size() > 1 ? arg(0) : "";
      // FILE given as "" has to be refused here, because an empty text tells the runner that no
      // file was named and would send the dump to standard output.
      if (words.size() > 1 && command->text.empty()) return fail("FILE is empty");
      return true;
    case Kind::Snapshot:
      command->text = arg(0);
      if (command->text.empty()) return fail("FILE is empty");
      return true;
    case Kind::Idle:
    case Kind::Close:
      return true;
  }
  return true;
}
}  // namespace

// A carriage return counts as a blank, so lines that end in CR LF read like the others. A # starts
// a comment even directly after a word, but inside quotes it and blanks are ordinary characters:
// send "Left # hand" d=1 # note gives the three words send, Left # hand and d=1. A line with
// nothing but blanks or a comment gives no words and succeeds.
bool ScenarioScript::SplitWords(const std::string& line, std::vector<std::string>* words, std::string* reason) {
  words->clear();
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  size_t i = 0;
  while (i < line.size()) {
    if (blank(line[i])) {
      ++i;
      continue;
    }
    if (line[i] == '#') break;
    std::string word;
    if (line[i] == '"') {
      ++i;
      bool closed = false;
      while (i < line.size()) {
        // The index moves on as the character is read, so after the closing quote it stands just
        // behind it, where the check below the loop needs it.
        const char c = line[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\') {
          // A backslash at the line's end or before another character is refused, so a path in
          // quotes needs its backslashes doubled; outside quotes a backslash is an ordinary
          // character.
          if (i >= line.size() || (line[i] != '"' && line[i] != '\\')) {
            *reason = "only \\\" and \\\\ may follow a backslash inside quotes";
            return false;
          }
          word += line[i++];
          continue;
        }
        word += c;
      }
      if (!closed) {
        *reason = "a quoted word is not closed";
        return false;
      }
      // Without this check "a"b would silently become two words, a and b.
      if (i < line.size() && !blank(line[i]) && line[i] != '#') {
        *reason = "a closing quote must end its word";
        return false;
      }
    } else {
      while (i < line.size() && !blank(line[i]) && line[i] != '#') {
        if (line[i] == '"') {
          *reason = "a quote may only open a word";
          return false;
        }
        word += line[i++];
      }
    }
    // A pair of quotes with nothing between them arrives here as an empty word and is kept, so
    // that a line can give an empty argument.
    words->push_back(std::move(word));
  }
  return true;
}

std::string ScenarioScript::Quote(const std::string& word) {
  // The project's one escaping, with the quote itself escaped as a script writes it, so that a
  // word without hidden characters reads back as itself.
  std::string quoted = "\"";
  for (char c : QORSafeText(word)) {
    if (c == '"') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

std::string ScenarioScript::FormatError(int line, const std::string& message) const {
  return QORSafeText(name_) + ":" + std::to_string(line) + ": " + message;
}

ScenarioScript ScenarioScript::Parse(const std::string& text, const std::string& name) {
  ScenarioScript script;
  script.name_ = name;
  if (text.size() > MaxFileSize) {
    script.error_ = Error{1, "the script is larger than " + QORInputFile::DescribeSize(MaxFileSize)};
    return script;
  }
  // A byte-order mark is no part of the first line: editors on some systems start files with one.
  const size_t start = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  std::istringstream lines(text.substr(start));
  std::string line;
  std::vector<std::string> words;
  size_t types = 0;
  // Every line is counted, blank ones and comments included, so that the number matches what an
  // editor shows.
  for (int number = 1; std::getline(lines, line); ++number) {
    std::string reason;
    if (!SplitWords(line, &words, &reason)) {
      script.error_ = Error{number, reason};
      break;
    }
    if (words.empty()) continue;

    const Syntax* syntax = nullptr;
    for (const Syntax& s : kSyntax)
      if (words[0] == s.word) syntax = &s;
    if (!syntax) {
      script.error_ = Error{number, "unknown command " + Quote(words[0])};
      break;
    }
    const int given = static_cast<int>(words.size()) - 1;
    // Too many words are refused here only for commands without options: "event 3 A extra" passes
    // and is refused later by ParseOptions, as an unknown argument.
    if (given < syntax->minArgs || (given > syntax->maxArgs && !syntax->options)) {
      script.error_ = Error{number, std::string(given < syntax->minArgs ? "missing" : "too many") +
                                        " arguments; expected " + syntax->usage};
      break;
    }

    // Counted as the script is read, so that what it builds stays within its budget.
    if (script.commands_.size() >= QORBudget::MaxScriptCommands) {
      script.error_ = Error{number, "more than " + std::to_string(QORBudget::MaxScriptCommands) +
                                        " commands, the most a script may hold"};
      break;
    }
    // The kind is tested first, so only event lines are counted. The count goes up before it is
    // compared, so the event line that reaches MaxEventTypes is still accepted and the next one is
    // refused.
    if (syntax->kind == Kind::Event && ++types > QORBudget::MaxEventTypes) {
      script.error_ = Error{number, "more than " + std::to_string(QORBudget::MaxEventTypes) +
                                        " event types, the most a catalogue holds"};
      break;
    }
    ScenarioCommand command;
    command.kind = syntax->kind;
    command.line = number;
    command.word = syntax->word;
    if (!ParseArguments(words, &command, &reason)) {
      script.error_ = Error{number, reason};
      break;
    }
    // Reached only when all the arguments were converted, so the half-filled command of a failed
    // line does not get into the list.
    script.commands_.push_back(std::move(command));
  }
  return script;
}
