// A command tree on top of the command-line parser: use lines, descriptions, examples,
// aliases, typed options whose environment variable gives the default (read once, when the
// option is defined), inherited ("persistent") options and hidden options. Help text and
// completion scripts are rendered from this tree, so a command added here shows up in both.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace lumo::cmd {

using Args = std::vector<std::string>;
using RunFunc = std::function<core::Status(const Args& args)>;

enum class OptionKind { Bool, String, Int, StringList };

struct OptionInfo {
  std::string name;          // without dashes: "log-level"
  char shorthand = 0;        // one-letter form, 0 when none
  OptionKind kind = OptionKind::String;
  std::string help;
  std::string defaultText;   // what help shows as the default; empty shows none
  bool hidden = false;
  bool persistent = false;   // accepted by every command beneath
  bool forCandidates = false;  // its value on the line goes along when completion asks for candidates
  bool takesValue() const { return kind != OptionKind::Bool; }
};

// OptionSpec holds the optional parts of an option definition.
struct OptionSpec {
  std::string env;          // environment variable whose value becomes the default
  char shorthand = 0;
  bool hidden = false;
  bool persistent = false;
  bool credential = false;  // its default is never shown, so a secret never reaches help output
  bool forCandidates = false;  // see OptionInfo
};

class Command {
 public:
  Command(std::string use, std::string shortDescription);

  Command& AddCommand(std::unique_ptr<Command> child);

  // Options bind to caller-owned storage, which must outlive parsing.
  void AddBool(const std::string& name, bool& target, const std::string& help, const OptionSpec& traits = {});
  // AddHelpOption defines "-h, --help", which shows this command's help.
  void AddHelpOption(const std::string& help);
  void AddString(const std::string& name, std::string& target, const std::string& help, const OptionSpec& traits = {});
  void AddInt(const std::string& name, std::int64_t& target, const std::string& help, const OptionSpec& traits = {});
  void AddStringList(const std::string& name, std::vector<std::string>& target, const std::string& help,
                     const OptionSpec& traits = {});

  [[nodiscard]] std::string Name() const;  // first word of the use line
  [[nodiscard]] std::string Path() const;  // names from the root: "lumo config check"
  [[nodiscard]] const Command* Parent() const { return parent_; }
  [[nodiscard]] const std::vector<std::unique_ptr<Command>>& Children() const { return children_; }
  [[nodiscard]] std::vector<const Command*> SortedChildren() const;
  [[nodiscard]] const std::vector<OptionInfo>& Options() const { return options_; }
  // InheritedOptions are the persistent options of the ancestors, nearest first.
  [[nodiscard]] std::vector<const OptionInfo*> InheritedOptions() const;
  [[nodiscard]] const Command* FindChild(const std::string& nameOrAlias) const;

  std::string use;
  std::string shortDescription;
  std::string longDescription;
  std::string example;
  std::vector<std::string> aliases;
  std::vector<std::string> validArgs;  // completion candidates for the arguments
  // argsFrom names a command of this program ("config tunnel-names") whose output, one word a
  // line, adds candidates for the arguments when completing.
  std::vector<std::string> argsFrom;
  bool hidden = false;
  RunFunc run;  // empty for a group: running it shows its help

  // Parser binding, kept out of this header.
  struct Binding;
  std::unique_ptr<Binding> binding;
  ~Command();

 private:
  OptionInfo& Define(const std::string& name, OptionKind kind, const std::string& help, const OptionSpec& traits);

  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  std::vector<OptionInfo> options_;
};

// CommandLine is a command line split at its command path.
struct CommandLine {
  Command* command = nullptr;  // the command that the leading words name
  Args rest;                   // every other word in order: options, their values, arguments
};

// SplitCommandLine walks words from root. Only the words before the first positional argument
// choose the command: an argument that spells a command's name or alias stays an argument.
[[nodiscard]] CommandLine SplitCommandLine(Command& root, const Args& words);

// Execute parses argv against the tree rooted at root and runs the chosen command; an option
// that takes a value and is written "--name=" gets the empty value. Help goes to standard output; errors are printed as "Error: " and the text. Returns the
// process exit code.
int Execute(Command& root, int argc, const char* const* argv);

// HelpText renders a command's help; UsageText the same without the description.
[[nodiscard]] std::string HelpText(const Command& command);
[[nodiscard]] std::string UsageText(const Command& command);

// The pieces of help that the manual page shares: options as shown (hidden ones left out, by
// name), an option's value type ("string"), and a command's use line from the root.
[[nodiscard]] std::vector<const OptionInfo*> VisibleOptions(std::vector<const OptionInfo*> options);
[[nodiscard]] std::string OptionTypeName(OptionKind kind);
[[nodiscard]] std::string UseLine(const Command& command);

}  // namespace lumo::cmd
