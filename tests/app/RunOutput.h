// Reading what a headless run leaves: its summary's "key: value" lines and the texts of its
// scene dump.
#pragma once
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ChildProcess.h"

// The summary's "key: value" lines, the first of each key.
inline std::map<std::string, std::string> SummaryFields(const std::string& out) {
  std::map<std::string, std::string> fields;
  for (const auto& line : Lines(out)) {
    const auto colon = line.find(": ");
    if (colon == std::string::npos || line.empty() || line[0] == ' ' || line[0] == '{') continue;
    fields.emplace(line.substr(0, colon), line.substr(colon + 2));
  }
  return fields;
}

// Every text representation of a dumped scene, depth first.
inline void CollectTexts(const nlohmann::json& rep, std::vector<nlohmann::json>& texts) {
  if (rep.value("kind", "") == "text") texts.push_back(rep);
  if (rep.contains("children"))
    for (const auto& child : rep["children"]) CollectTexts(child, texts);
}

// The strings those texts show.
inline std::vector<std::string> ShownTexts(const nlohmann::json& dump) {
  std::vector<nlohmann::json> texts;
  for (const auto& rep : dump["scene"]) CollectTexts(rep, texts);
  std::vector<std::string> shown;
  for (const auto& text : texts) shown.push_back(text["text"]);
  return shown;
}
