/*
 * Renders a command tree as one roff page, from the title and the root's options to a section for
 * each visible command. The tree is walked depth first, and a hidden command takes its whole
 * subtree out of the page. Descriptions, help and examples are escaped before the macros are added
 * around them, because escaping the assembled page would disarm the macros too.
 */
#include "cmd/manpage.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace lumo::cmd {
namespace {

// One roff line per line of text, each escaped on its own so none can start a request.
std::string RoffLines(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  while (start <= text.size()) {
    // min turns "not found" into the text's size, so the step below passes the end and stops the
    // loop; npos + 1 would wrap to 0 and repeat forever. "a\n" gives "a" and an empty line.
    const std::size_t end = std::min(text.find('\n', start), text.size());
    out += RoffText(text.substr(start, end - start)) + "\n";
    start = end + 1;
  }
  return out;
}

// Each entry is a .TP macro, a tag line with the option's names, and the help on the line below
// it, which .TP indents.
std::string OptionEntries(const std::vector<const OptionInfo*>& options) {
  std::string out;
  for (const OptionInfo* o : VisibleOptions(options)) {
    out += ".TP\n";
    if (o->shorthand != 0) out += fmt::format("\\fB{}\\fR, ", RoffText(std::string("-") + o->shorthand));
    out += fmt::format("\\fB{}\\fR", RoffText("--" + o->name));
    if (o->takesValue()) out += fmt::format(" \\fI{}\\fR", OptionTypeName(o->kind));
    out += "\n" + RoffText(o->help);
    if (!o->defaultText.empty()) out += fmt::format(" (default {})", RoffText(o->defaultText));
    out += "\n";
  }
  return out;
}

std::vector<const OptionInfo*> OwnOptions(const Command& command) {
  std::vector<const OptionInfo*> out;
  // The pointers refer into the command's own list, so use them before that list changes.
  for (const auto& o : command.Options()) out.push_back(&o);
  return out;
}

std::string Description(const Command& command) {
  return command.longDescription.empty() ? command.shortDescription : command.longDescription;
}

void AppendCommand(const Command& command, std::string& out) {
  // A command that runs is headed by its usage line, one that only groups others by its path.
  // Children follow as .SS sections of the same level.
  out += ".SS " + RoffText(command.run ? UseLine(command) : command.Path() + " command") + "\n";
  out += RoffLines(Description(command));
  if (!command.aliases.empty()) {
    out += fmt::format(".PP\nAliases: {}.\n", RoffText(fmt::format("{}", fmt::join(command.aliases, ", "))));
  }
  if (const std::string options = OptionEntries(OwnOptions(command)); !options.empty()) {
    out += ".PP\nOptions:\n.RS\n" + options + ".RE\n";
  }
  if (!command.example.empty()) out += ".PP\nExamples:\n.PP\n.nf\n" + RoffLines(command.example) + ".fi\n";
  for (const Command* child : command.SortedChildren()) {
    if (!child->hidden) AppendCommand(*child, out);
  }
}

}  // namespace

std::string RoffText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Only the first character of the whole text is tested, which is why multi-line text goes
  // through RoffLines. ".x" becomes "\&.x".
  if (!text.empty() && (text.front() == '.' || text.front() == '\'')) out += "\\&";
  for (const char c : text) {
    switch (c) {
      case '\\': out += "\\e"; break;
      case '-': out += "\\-"; break;
      case '"': out += "\\(dq"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string ManPage(const Command& root, std::string_view version) {
  const std::string name = root.Name();
  std::string upper = name;
  // toupper is undefined for negative values, hence the unsigned char parameter.
  std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  std::string out = fmt::format(".TH {} 1 \"\" \"{}\" \"User Commands\"\n", upper, RoffText(fmt::format("{} {}", name, version)));
  out += fmt::format(".SH NAME\n{} \\- {}\n", RoffText(name), RoffText(root.shortDescription));
  out += fmt::format(".SH SYNOPSIS\n.B {}\n.I command\n.RI [ flags ]\n", RoffText(name));
  out += ".SH DESCRIPTION\n" + RoffLines(Description(root));
  // The root's options are listed once here; AppendCommand adds only what each command defines
  // itself.
  out += ".SH OPTIONS\nAccepted by every command:\n" + OptionEntries(OwnOptions(root));
  out += ".SH COMMANDS\n";
  for (const Command* child : root.SortedChildren()) {
    if (!child->hidden) AppendCommand(*child, out);
  }
  if (!root.example.empty()) out += ".SH EXAMPLES\n.nf\n" + RoffLines(root.example) + ".fi\n";
  out += fmt::format(".SH SEE ALSO\n{}\n", RoffText(fmt::format("\"{} COMMAND --help\" shows the same text for one command.", name)));
  return out;
}

}  // namespace lumo::cmd
