/*
 * Turns a tree of commands into a working command line. Execute picks a command with
 * SplitCommandLine, binds its accepted options to a fresh CLI11 parser, parses the remaining words
 * and then runs the command or prints its help. The Add functions record an option twice: as data
 * in options_, and as a closure in the binding that adds it to a parser later. Both lists share
 * one index, so they must grow together. Parsed option values land in the callers' variables,
 * while positional words collect in the binding's args.
 */
#include "cmd/command.h"

#include <algorithm>
#include <iostream>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "envutil/envutil.h"

namespace lumo::cmd {

// A binder takes the parser as its argument because a persistent option is added to the parser of
// whichever descendant was selected.
struct Command::Binding {
  std::vector<std::function<void(CLI::App&)>> binders;  // one per option, in the order of Options()
  Args args;
};

Command::Command(std::string useLine, std::string description)
    : use(std::move(useLine)), shortDescription(std::move(description)), binding(std::make_unique<Binding>()) {}

// Defined here because unique_ptr needs the complete Binding to delete it, and the header only
// declares that type.
Command::~Command() = default;

// The returned reference stays valid as siblings are added, since the vector holds pointers. The
// child keeps a plain pointer back, so a command must stay at its address once it has children.
Command& Command::AddCommand(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

// Without a space find returns npos and the whole use line is the name; "help [command]" gives
// "help".
std::string Command::Name() const { return use.substr(0, use.find(' ')); }

std::string Command::Path() const { return parent_ ? parent_->Path() + " " + Name() : Name(); }

std::vector<const Command*> Command::SortedChildren() const {
  std::vector<const Command*> out;
  for (const auto& child : children_) out.push_back(child.get());
  std::ranges::sort(out, [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
  return out;
}

std::vector<const OptionInfo*> Command::InheritedOptions() const {
  std::vector<const OptionInfo*> out;
  for (const Command* c = parent_; c != nullptr; c = c->parent_) {
    for (const auto& option : c->options_) {
      if (option.persistent) out.push_back(&option);
    }
  }
  return out;
}

// Children are tried in the order they were added, so an earlier child's alias wins over a later
// child's equal name.
const Command* Command::FindChild(const std::string& nameOrAlias) const {
  for (const auto& child : children_) {
    if (child->Name() == nameOrAlias || std::ranges::find(child->aliases, nameOrAlias) != child->aliases.end()) {
      return child.get();
    }
  }
  return nullptr;
}

// The returned reference points into options_ and the next Define may invalidate it, so callers
// use it at once. Each call needs exactly one binder to follow, or the indexes that Bind relies on
// shift.
OptionInfo& Command::Define(const std::string& name, OptionKind kind, const std::string& help, const OptionSpec& traits) {
  OptionInfo info;
  info.name = name;
  info.shorthand = traits.shorthand;
  info.kind = kind;
  info.help = help;
  info.hidden = traits.hidden;
  info.persistent = traits.persistent;
  info.forCandidates = traits.forCandidates;
  options_.push_back(std::move(info));
  return options_.back();
}

namespace {

std::string FlagNames(const std::string& name, char shorthand) {
  return shorthand != 0 ? fmt::format("-{},--{}", shorthand, name) : "--" + name;
}

}  // namespace

void Command::AddBool(const std::string& name, bool& target, const std::string& help, const OptionSpec& traits) {
  // Read before the option is recorded, so the default text shows the environment's value. A value
  // on the command line still wins, because parsing writes target later.
  if (!traits.env.empty()) target = envutil::BoolOrDef(traits.env, target);
  OptionInfo& info = Define(name, OptionKind::Bool, help, traits);
  if (target && !traits.credential) info.defaultText = "true";
  const std::string flags = FlagNames(name, traits.shorthand);
  // target is captured by reference and written during parsing; flags and help are copied because
  // the closure outlives this call.
  binding->binders.emplace_back([flags, help, &target](CLI::App& app) { app.add_flag(flags, target, help); });
}

void Command::AddHelpOption(const std::string& help) {
  Define("help", OptionKind::Bool, help, {.shorthand = 'h'});
  // CLI11 throws CallForHelp when it meets this flag, and Execute answers with the tree's help
  // text instead of CLI11's own.
  binding->binders.emplace_back([help](CLI::App& app) { app.set_help_flag("-h,--help", help); });
}

void Command::AddString(const std::string& name, std::string& target, const std::string& help, const OptionSpec& traits) {
  if (!traits.env.empty()) target = envutil::StringOrDef(traits.env, target);
  OptionInfo& info = Define(name, OptionKind::String, help, traits);
  if (!target.empty() && !traits.credential) info.defaultText = fmt::format("\"{}\"", target);
  const std::string flags = FlagNames(name, traits.shorthand);
  binding->binders.emplace_back([flags, help, &target](CLI::App& app) { app.add_option(flags, target, help); });
}

void Command::AddInt(const std::string& name, std::int64_t& target, const std::string& help, const OptionSpec& traits) {
  if (!traits.env.empty()) target = envutil::IntOrDef(traits.env, target);
  OptionInfo& info = Define(name, OptionKind::Int, help, traits);
  // Zero shows no default, like false and the empty string in the other Add functions.
  if (target != 0 && !traits.credential) info.defaultText = std::to_string(target);
  const std::string flags = FlagNames(name, traits.shorthand);
  binding->binders.emplace_back([flags, help, &target](CLI::App& app) { app.add_option(flags, target, help); });
}

void Command::AddStringList(const std::string& name, std::vector<std::string>& target, const std::string& help,
                            const OptionSpec& traits) {
  if (!traits.env.empty()) target = envutil::StringSliceOrDef(traits.env, target);
  OptionInfo& info = Define(name, OptionKind::StringList, help, traits);
  if (!target.empty() && !traits.credential) info.defaultText = fmt::format("[{}]", fmt::join(target, ","));
  const std::string flags = FlagNames(name, traits.shorthand);
  binding->binders.emplace_back([flags, help, &target](CLI::App& app) {
    // One entry per occurrence; the given entries replace the default list.
    app.add_option(flags, target, help)->allow_extra_args(false)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  });
}

namespace {

// The options a command accepts: its own, then its ancestors' persistent ones, nearest first;
// an option of a nearer command hides a farther one of the same name.
template <typename Visit>
void ForEachAcceptedOption(const Command& command, Visit visit) {
  std::vector<std::string> seen;
  for (const Command* c = &command; c != nullptr; c = c->Parent()) {
    const auto& options = c->Options();
    // i also counts the options skipped below, because visit uses it as the position of the
    // option's binder.
    for (std::size_t i = 0; i < options.size(); ++i) {
      if (c != &command && !options[i].persistent) continue;
      if (std::ranges::find(seen, options[i].name) != seen.end()) continue;
      seen.push_back(options[i].name);
      visit(*c, i, options[i]);
    }
  }
}

// FindOption looks up "--name[=value]" or "-x" among the options command accepts.
const OptionInfo* FindOption(const Command& command, std::string_view word) {
  const OptionInfo* found = nullptr;
  if (word.starts_with("--")) {
    // In "--level=debug" the '=' is at 7, so the name is the 5 characters from 2 on: "level".
    const std::string_view name = word.substr(2, word.find('=') == std::string_view::npos ? std::string_view::npos
                                                                                            : word.find('=') - 2);
    ForEachAcceptedOption(command, [&](const Command&, std::size_t, const OptionInfo& o) {
      if (found == nullptr && o.name == name) found = &o;
    });
  } else if (word.size() >= 2 && word[0] == '-') {
    // Only the letter after the dash counts, so "-ofile" finds the option with shorthand o.
    ForEachAcceptedOption(command, [&](const Command&, std::size_t, const OptionInfo& o) {
      if (found == nullptr && o.shorthand == word[1]) found = &o;
    });
  }
  return found;
}

// A lone "-" is an argument, while "-5" counts as an option word.
bool IsOptionWord(std::string_view word) { return word.size() > 1 && word[0] == '-'; }

// TakesNextWord tells whether word is an option of command whose value is the next word.
bool TakesNextWord(const Command& command, std::string_view word) {
  const OptionInfo* option = FindOption(command, word);
  if (option == nullptr || !option->takesValue()) return false;
  // "--level=x" and "-lx" already carry their value; "--level" and "-l" leave it to the next word.
  return word.starts_with("--") ? word.find('=') == std::string_view::npos : word.size() == 2;
}

}  // namespace

CommandLine SplitCommandLine(Command& root, const Args& words) {
  // If config accepts a string option level, "config --level debug check" selects check and leaves
  // {"--level", "debug"}. Were debug not taken along with its option, it would count as an
  // argument and end the walk.
  CommandLine line{.command = &root, .rest = {}};
  std::size_t i = 0;
  for (; i < words.size(); ++i) {
    const std::string& word = words[i];
    // A command without children cannot be narrowed further, and "--" ends the options. The word
    // at i is not consumed, so the insert after the loop keeps it, "--" included.
    if (line.command->Children().empty() || word == "--") break;
    if (IsOptionWord(word)) {
      line.rest.push_back(word);
      // The parser never takes an option-like word as a value, so neither does this walk.
      if (TakesNextWord(*line.command, word) && i + 1 < words.size() && !IsOptionWord(words[i + 1])) {
        line.rest.push_back(words[++i]);
      }
      continue;
    }
    // The cast only removes the const that FindChild adds; the tree was reached through a
    // non-const root.
    Command* child = const_cast<Command*>(line.command->FindChild(word));
    // The first word that names no command is a positional argument; every word after it is
    // one too, or an option, whatever it spells.
    if (child == nullptr) break;
    line.command = child;
  }
  line.rest.insert(line.rest.end(), words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
  return line;
}

namespace {

void Bind(Command& command, CLI::App& app) {
  // CLI11 leaves a bound variable alone when no word matches it, so arguments of an earlier run
  // would otherwise remain.
  command.binding->args.clear();
  // Unknown words then collect in remaining() instead of raising an error, and Execute words the
  // messages itself.
  app.allow_extras();
  app.set_help_flag();  // the tree defines its own help option
  // The index belongs to the owner's list, so the binder must come from owner, which may be an
  // ancestor. A long name arrives once; CLI11 throws when a name is added twice.
  ForEachAcceptedOption(command, [&app](const Command& owner, std::size_t index, const OptionInfo&) {
    owner.binding->binders[index](app);
  });
  // A group gets no positional, so its stray words stay in remaining() for Execute to judge.
  if (command.run) app.add_option("args", command.binding->args)->expected(0, -1);
}

// SpellOutEmptyValues turns "--name=" into "--name" and an empty word, so an option that
// takes a value gets the empty one instead of the word after it.
std::vector<std::string> SpellOutEmptyValues(const Command& command, const Args& words) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word == "--") {
      out.insert(out.end(), words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
      break;
    }
    const OptionInfo* option = word.starts_with("--") && word.ends_with('=') ? FindOption(command, word) : nullptr;
    // The first '=' must also be the last character: "--name=a=" has the value "a=" and passes
    // unchanged.
    if (option != nullptr && option->takesValue() && word.find('=') == word.size() - 1) {
      out.push_back(word.substr(0, word.size() - 1));
      out.emplace_back();
      continue;
    }
    out.push_back(word);
  }
  return out;
}

// The run function holds a reference to root and searches it when run, so commands added later are
// found too.
std::unique_ptr<Command> HelpCommand(Command& root) {
  auto help = std::make_unique<Command>("help [command]", "Help about any command");
  help->longDescription = fmt::format(
      "Help provides help for any command in the application.\nSimply type {} help [path to command] for full details.",
      root.Name());
  help->AddHelpOption("help for help");
  help->run = [&root](const Args& args) -> core::Status {
    // The words choose a command exactly as they would on a command line; arguments after a
    // command's name are its arguments and change nothing here.
    const CommandLine line = SplitCommandLine(root, args);
    // Words left after a runnable command are its arguments, but after a group they name nothing.
    // If config is a group, "help config nope" prints this notice, then the help of config, and
    // still succeeds.
    if (!line.rest.empty() && !line.command->run) {
      std::cout << fmt::format("Unknown help topic [`{}`]\n", fmt::join(args, " "));
    }
    std::cout << HelpText(*line.command);
    return {};
  };
  return help;
}

int PrintError(const std::string& text) {
  // Flushing first keeps earlier output ahead of the error when both streams go to the same place.
  std::cout.flush();
  std::cerr << "Error: " << text << "\n";
  return 1;
}

}  // namespace

int Execute(Command& root, int argc, const char* const* argv) {
  // This must precede the split, or "help" could not be selected. The lookup keeps a second call
  // from adding another and lets a tree bring its own.
  if (!root.Children().empty() && root.FindChild("help") == nullptr) root.AddCommand(HelpCommand(root));

  // Skips the program name; with argc 0 the range is empty and root itself is selected.
  const CommandLine line = SplitCommandLine(root, Args(argv + std::min(argc, 1), argv + argc));
  Command& selected = *line.command;
  CLI::App app(selected.shortDescription, selected.Name());
  Bind(selected, app);
  try {
    std::vector<std::string> reversed = SpellOutEmptyValues(selected, line.rest);
    // CLI11's vector overload of parse takes words from the back. Reversing comes after
    // SpellOutEmptyValues, which puts the empty word behind its option.
    std::ranges::reverse(reversed);
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    // CallForHelp derives from ParseError, so its handler must come first or a request for help
    // would be printed as an error.
    std::cout << HelpText(selected);
    return 0;
  } catch (const CLI::ParseError& e) {
    return PrintError(e.what());
  }

  for (const auto& extra : app.remaining()) {
    if (extra.starts_with("--")) return PrintError(fmt::format("unknown flag: {}", extra.substr(0, extra.find('='))));
    if (extra.starts_with("-") && extra.size() > 1) {
      return PrintError(fmt::format("unknown shorthand flag: '{}' in {}", extra[1], extra));
    }
    // Below the root a group takes a word that names none of its commands as a request for
    // its help; only the root reports an unknown command.
    if (!selected.run && selected.Parent() == nullptr) {
      PrintError(fmt::format("unknown command \"{}\" for \"{}\"", extra, selected.Path()));
      std::cerr << fmt::format("Run '{} --help' for usage.\n", selected.Path());
      return 1;
    }
  }

  if (!selected.run) {
    std::cout << HelpText(selected);
    return 0;
  }
  if (auto status = selected.run(selected.binding->args); !status) return PrintError(status.error().Text());
  return 0;
}

}  // namespace lumo::cmd
