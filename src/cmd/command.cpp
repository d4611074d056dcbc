#include "cmd/command.h"

#include <algorithm>
#include <iostream>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "envutil/envutil.h"

namespace lumo::cmd {

struct Command::Binding {
  std::vector<std::function<void(CLI::App&)>> binders;  // one per option, applied to the parser
  CLI::App* app = nullptr;
  Args args;
};

Command::Command(std::string useLine, std::string description)
    : use(std::move(useLine)), shortDescription(std::move(description)), binding(std::make_unique<Binding>()) {}

Command::~Command() = default;

Command& Command::AddCommand(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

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

const Command* Command::FindChild(const std::string& nameOrAlias) const {
  for (const auto& child : children_) {
    if (child->Name() == nameOrAlias || std::ranges::find(child->aliases, nameOrAlias) != child->aliases.end()) {
      return child.get();
    }
  }
  return nullptr;
}

OptionInfo& Command::Define(const std::string& name, OptionKind kind, const std::string& help, const OptionSpec& traits) {
  OptionInfo info;
  info.name = name;
  info.shorthand = traits.shorthand;
  info.kind = kind;
  info.help = help;
  info.hidden = traits.hidden;
  info.persistent = traits.persistent;
  options_.push_back(std::move(info));
  return options_.back();
}

namespace {

std::string FlagNames(const std::string& name, char shorthand) {
  return shorthand != 0 ? fmt::format("-{},--{}", shorthand, name) : "--" + name;
}

}  // namespace

void Command::AddBool(const std::string& name, bool& target, const std::string& help, const OptionSpec& traits) {
  if (!traits.env.empty()) target = envutil::BoolOrDef(traits.env, target);
  OptionInfo& info = Define(name, OptionKind::Bool, help, traits);
  if (target && !traits.credential) info.defaultText = "true";
  const std::string flags = FlagNames(name, traits.shorthand);
  binding->binders.emplace_back([flags, help, &target](CLI::App& app) { app.add_flag(flags, target, help); });
}

void Command::AddHelpOption(const std::string& help) {
  Define("help", OptionKind::Bool, help, {.shorthand = 'h'});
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

void Bind(Command& command, CLI::App& app) {
  command.binding->app = &app;
  command.binding->args.clear();
  app.allow_extras();
  app.set_help_flag();  // the tree defines its own help option
  for (const auto& bind : command.binding->binders) bind(app);
  if (command.run) app.add_option("args", command.binding->args)->expected(0, -1);
  for (const auto& child : command.Children()) {
    CLI::App* sub = app.add_subcommand(child->Name(), child->shortDescription);
    for (const auto& alias : child->aliases) sub->alias(alias);
    sub->fallthrough();
    Bind(*child, *sub);
  }
}

Command* Selected(Command& command) {
  for (const auto& child : command.Children()) {
    if (child->binding->app->parsed()) return Selected(*child);
  }
  return &command;
}

std::unique_ptr<Command> HelpCommand(Command& root) {
  auto help = std::make_unique<Command>("help [command]", "Help about any command");
  help->longDescription = fmt::format(
      "Help provides help for any command in the application.\nSimply type {} help [path to command] for full details.",
      root.Name());
  help->AddHelpOption("help for help");
  help->run = [&root](const Args& args) -> core::Status {
    const Command* target = &root;
    for (const auto& word : args) {
      const Command* next = target->FindChild(word);
      if (next == nullptr) {
        std::cout << fmt::format("Unknown help topic [`{}`]\n", fmt::join(args, " "));
        break;
      }
      target = next;
    }
    std::cout << HelpText(*target);
    return {};
  };
  return help;
}

int PrintError(const std::string& text) {
  std::cout.flush();
  std::cerr << "Error: " << text << "\n";
  return 1;
}

}  // namespace

int Execute(Command& root, int argc, const char* const* argv) {
  if (!root.Children().empty() && root.FindChild("help") == nullptr) root.AddCommand(HelpCommand(root));

  CLI::App app(root.shortDescription, root.Name());
  Bind(root, app);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << HelpText(*Selected(root));
    return 0;
  } catch (const CLI::ParseError& e) {
    return PrintError(e.what());
  }

  Command& selected = *Selected(root);
  for (const auto& extra : app.remaining(true)) {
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
