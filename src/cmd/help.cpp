/*
 * Renders the help and usage texts of a command from the command tree. HelpText puts the
 * description in front of UsageText, which adds each section only when it has something to show.
 * Option tables for local and inherited options share OptionLines, which filters, sorts and aligns
 * them.
 */
#include <algorithm>

#include <fmt/format.h>

#include "cmd/command.h"

namespace lumo::cmd {

std::string OptionTypeName(OptionKind kind) {
  switch (kind) {
    case OptionKind::Bool: return "";
    case OptionKind::String: return "string";
    case OptionKind::Int: return "int";
    case OptionKind::StringList: return "strings";
  }
  // Reached only by a value outside the enumerators; it keeps the function returning a string in
  // that case as well.
  return "";
}

std::vector<const OptionInfo*> VisibleOptions(std::vector<const OptionInfo*> options) {
  // The vector is taken by value, so the filtering and sorting leave the caller's list alone; the
  // pointed-to options are not changed.
  std::erase_if(options, [](const OptionInfo* o) { return o->hidden; });
  std::ranges::sort(options, [](const OptionInfo* a, const OptionInfo* b) { return a->name < b->name; });
  return options;
}

std::string UseLine(const Command& command) {
  std::string line = command.Parent() ? command.Parent()->Path() + " " + command.use : command.use;
  const bool hasOptions = !command.Options().empty() || !command.InheritedOptions().empty();
  // A use text that already places "[flags]" is left alone. "domain" under "lumo" becomes "lumo
  // domain [flags]", while "delete [domain] [flags]" gets no second marker.
  if (hasOptions && line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

namespace {

std::string OptionLines(std::vector<const OptionInfo*> options) {
  options = VisibleOptions(std::move(options));
  std::vector<std::string> heads;
  std::size_t width = 0;
  for (const OptionInfo* o : options) {
    // Both forms take six columns before the long name: "  -p, " is as wide as the six spaces, so
    // the "--" parts line up whether or not an option has a shorthand.
    std::string head = o->shorthand != 0 ? fmt::format("  -{}, --{}", o->shorthand, o->name) : "      --" + o->name;
    if (o->takesValue()) head += " " + OptionTypeName(o->kind);
    // The first pass must finish before any line is written, as the padding depends on the longest
    // head. With heads of 12 and 20 characters, the first gets 8 spaces of padding and both help
    // texts start after 3 more.
    width = std::max(width, head.size());
    heads.push_back(std::move(head));
  }
  std::string out;
  for (std::size_t i = 0; i < options.size(); ++i) {
    out += fmt::format("{:<{}}   {}", heads[i], width, options[i]->help);
    if (!options[i]->defaultText.empty()) out += fmt::format(" (default {})", options[i]->defaultText);
    out += "\n";
  }
  return out;
}

}  // namespace

std::string HelpText(const Command& command) {
  return (command.longDescription.empty() ? command.shortDescription : command.longDescription) + "\n\n" +
         UsageText(command);
}

std::string UsageText(const Command& command) {
  std::string out = "Usage:\n";
  // A command that only groups others has no run function and so shows just the "[command]" line.
  if (command.run) out += "  " + UseLine(command) + "\n";
  const auto children = command.SortedChildren();
  if (!children.empty()) out += fmt::format("  {} [command]\n", command.Path());

  if (!command.aliases.empty()) {
    out += fmt::format("\nAliases:\n  {}, {}\n", command.Name(), fmt::join(command.aliases, ", "));
  }
  if (!command.example.empty()) out += "\nExamples:\n" + command.example + "\n";
  if (!children.empty()) {
    std::size_t width = 0;
    for (const Command* c : children) width = std::max(width, c->Name().size());
    out += "\nAvailable Commands:\n";
    for (const Command* c : children) {
      if (!c->hidden) out += fmt::format("  {:<{}}  {}\n", c->Name(), width, c->shortDescription);
    }
  }
  std::vector<const OptionInfo*> local;
  for (const auto& o : command.Options()) local.push_back(&o);
  // OptionLines returns an empty string when every option is hidden, so no bare heading is
  // printed.
  if (const std::string lines = OptionLines(local); !lines.empty()) out += "\nFlags:\n" + lines;
  if (const std::string lines = OptionLines(command.InheritedOptions()); !lines.empty()) {
    out += "\nGlobal Flags:\n" + lines;
  }
  if (!children.empty()) {
    out += fmt::format("\nUse \"{} [command] --help\" for more information about a command.\n", command.Path());
  }
  return out;
}

}  // namespace lumo::cmd
