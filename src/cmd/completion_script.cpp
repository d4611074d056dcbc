/*
 * Renders bash and zsh completion scripts as text from the command tree. Collect flattens the tree
 * into entries, Tables turns these into shell functions built on case statements, and the two
 * public functions add a walker for their shell. At completion time the walker follows the typed
 * words to a command path, which is the key into the tables; its rules must match those of
 * SplitCommandLine, or it would suggest words for the wrong command. For candidates that the
 * tables cannot hold, the script runs the program itself and passes on selected option values.
 */
#include "cmd/completion_script.h"

#include <functional>

#include <fmt/format.h>

namespace lumo::cmd {
namespace {

// What the scripts need to know of one command, flattened so the scripts can use case tables.
struct Entry {
  // Names from the root, as in "lumo config check"; the case tables are keyed by it.
  std::string path;
  std::vector<std::pair<std::string, std::string>> children;  // word (name or alias) -> child path
  std::vector<std::pair<std::string, std::string>> words;     // candidate -> description
  std::vector<std::pair<std::string, std::string>> options;   // "--name" or "-x" -> description
  std::vector<std::string> valueOptions;                      // options that take a value
  std::vector<std::string> argsFrom;                          // the program's words that list more candidates
};

// Makes a name usable within a shell function name: "my-tool" becomes "my_tool".
std::string Id(const std::string& path) {
  std::string id;
  for (const char c : path) id.push_back((c == ' ' || c == '-') ? '_' : c);
  return id;
}

// Single-quoted shell word: safe for any text.
std::string Quote(const std::string& text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quote closes, an escaped one follows
      // and a new one opens: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

// A parent's entry comes before those of its children, which are visited by name, so the script
// does not depend on the order in which differently named commands were added.
std::vector<Entry> Collect(const Command& root) {
  std::vector<Entry> entries;
  std::function<void(const Command&)> visit = [&](const Command& command) {
    Entry entry;
    entry.path = command.Path();
    for (const Command* child : command.SortedChildren()) {
      // Together with the same test in the walk below, this leaves a hidden command's whole
      // subtree out of the entries.
      if (child->hidden) continue;
      entry.children.emplace_back(child->Name(), child->Path());
      // An alias leads to the child's real path but is not put into words, so it is followed when
      // typed but not suggested.
      for (const auto& alias : child->aliases) entry.children.emplace_back(alias, child->Path());
      entry.words.emplace_back(child->Name(), child->shortDescription);
    }
    for (const auto& arg : command.validArgs) entry.words.emplace_back(arg, "");
    entry.argsFrom = command.argsFrom;
    // Own and inherited options are merged, so the shell finds them under one key and need not
    // climb the tree.
    std::vector<const OptionInfo*> options;
    for (const auto& o : command.Options()) options.push_back(&o);
    for (const OptionInfo* o : command.InheritedOptions()) options.push_back(o);
    for (const OptionInfo* o : options) {
      if (o->hidden) continue;
      entry.options.emplace_back("--" + o->name, o->help);
      if (o->shorthand != 0) entry.options.emplace_back(std::string("-") + o->shorthand, o->help);
      if (o->takesValue()) {
        // Both spellings are listed because the scripts compare the word as typed.
        entry.valueOptions.push_back("--" + o->name);
        if (o->shorthand != 0) entry.valueOptions.push_back(std::string("-") + o->shorthand);
      }
    }
    entries.push_back(std::move(entry));
    for (const Command* child : command.SortedChildren()) {
      if (!child->hidden) visit(*child);
    }
  };
  visit(root);
  return entries;
}

// The shared case tables: child lookup, candidate words, options, options with a value.
std::string Tables(const std::string& prefix, const std::vector<Entry>& entries) {
  std::string out;
  // The key joins path and word with a bar: 'lumo config|check' prints "lumo config check". An
  // unknown word matches no case and prints nothing, which the walkers take as the first argument.
  out += fmt::format("{}_child() {{\n  case \"$1|$2\" in\n", prefix);
  for (const auto& e : entries) {
    for (const auto& [word, child] : e.children) out += fmt::format("    {}) echo {} ;;\n", Quote(e.path + "|" + word), Quote(child));
  }
  out += "  esac\n}\n\n";
  // Emits one function from command path to list, with items choosing the list from an entry. A
  // command with an empty list gets no case, so the function prints nothing for it. Items must not
  // contain spaces, since spaces separate them in the output.
  const auto table = [&](const std::string& name, const std::function<std::vector<std::string>(const Entry&)>& items) {
    out += fmt::format("{}_{}() {{\n  case \"$1\" in\n", prefix, name);
    for (const auto& e : entries) {
      const auto list = items(e);
      if (!list.empty()) out += fmt::format("    {}) echo {} ;;\n", Quote(e.path), Quote(fmt::format("{}", fmt::join(list, " "))));
    }
    out += "  esac\n}\n\n";
  };
  table("words", [](const Entry& e) {
    std::vector<std::string> v;
    for (const auto& w : e.words) v.push_back(w.first);
    return v;
  });
  table("options", [](const Entry& e) {
    std::vector<std::string> v;
    for (const auto& o : e.options) v.push_back(o.first);
    return v;
  });
  table("value_options", [](const Entry& e) { return e.valueOptions; });
  // Candidates known only at completion time: the program, as the user typed it ($2), lists them,
  // given the options of the line that change what it would list ($3...).
  out += fmt::format("{}_dynamic() {{\n  local cmdpath=$1 program=$2\n  shift 2\n  case \"$cmdpath\" in\n", prefix);
  for (const auto& e : entries) {
    if (e.argsFrom.empty()) continue;
    std::vector<std::string> words;
    // Words are quoted one by one so that each stays a separate argument: config and tunnel-names
    // become 'config' 'tunnel-names'.
    for (const auto& w : e.argsFrom) words.push_back(Quote(w));
    // Error output is dropped so that a failing program does not write over the line being typed.
    out += fmt::format("    {}) \"$program\" {} \"$@\" 2>/dev/null ;;\n", Quote(e.path), fmt::join(words, " "));
  }
  out += "  esac\n}\n\n";
  return out;
}

// The options whose value on the line goes along when the program lists candidates, as the
// shell's pattern " --a --b ".
std::string CandidateOptions(const Command& root) {
  // The spaces around each name make the shell match whole words: in " --config -c " a search for
  // " --c " finds nothing.
  std::string out = " ";
  std::function<void(const Command&)> visit = [&](const Command& command) {
    // Hidden commands and options count here, unlike in Collect.
    for (const auto& o : command.Options()) {
      if (!o.forCandidates) continue;
      out += "--" + o.name + " ";
      if (o.shorthand != 0) out += std::string("-") + o.shorthand + " ";
    }
    for (const Command* child : command.SortedChildren()) visit(*child);
  };
  visit(root);
  return out;
}

std::string Sanitize(std::string text) {
  for (char& c : text) {
    // In the items that zsh's _describe reads, a colon separates candidate and description, so the
    // description is kept free of colons; a newline would break the item over two lines.
    if (c == ':' ) c = ' ';
    if (c == '\n') c = ' ';
  }
  return text;
}

}  // namespace

// The emitted function walks COMP_WORDS up to the cursor. A command word moves cmdpath down; an
// option that takes a value is kept in opt, and the next word is skipped as its value and offered
// to the pass helper. That helper appends to the pass array of its caller, which works because
// bash functions see their caller's locals. For --level=debug bash delivers --level, = and debug:
// the option leaves skip unset, the "=" sets it, and debug becomes the value.
std::string BashCompletion(const Command& root) {
  const std::string name = root.Name();
  // Helpers start with two underscores and the completion function with one, so for lumo they are
  // __lumo_child and _lumo.
  const std::string prefix = "__" + Id(name);
  const auto entries = Collect(root);
  std::string out = fmt::format("# bash completion for {0}; load with: source <({0} completion bash)\n\n", name);
  out += Tables(prefix, entries);
  // Comments inside the raw string are part of the script. fmt reads single braces as fields, so
  // the shell's own braces are doubled. {0} is the program's name, {1} its Id, {2} the helper
  // prefix and {3} the quoted option pattern.
  out += fmt::format(R"SH(# An option whose value changes what the program lists: its value as typed, without its quotes
# and escapes, and with a leading ~ as $HOME. Nothing in it is expanded or run.
{2}_pass() {{
  case {3} in *" $1 "*) ;; *) return ;; esac
  local v=$2 out= j c
  case $v in
    \'*\') out=${{v:1:${{#v}}-2}} ;;
    *)
      [[ $v == \"*\" && ${{#v}} -ge 2 ]] && v=${{v:1:${{#v}}-2}}
      for ((j = 0; j < ${{#v}}; j++)); do
        c=${{v:j:1}}
        if [[ $c == \\ ]]; then
          ((j++))
          c=${{v:j:1}}
        fi
        out+=$c
      done
      [[ $2 == "~" || $2 == "~/"* ]] && out=$HOME${{out:1}}
      ;;
  esac
  pass+=("$1=$out")
}}

# What the program lists, taken word for word (compgen -W would expand $(...) in it).
{2}_add_listed() {{
  local w
  while IFS= read -r w; do
    [[ -n $w && $w == "$1"* ]] && COMPREPLY+=("$w")
  done <<<"$2"
}}

_{1}() {{
  local cur="${{COMP_WORDS[COMP_CWORD]}}" cmdpath={0} i w child skip=0 args=0 opt=
  local -a pass=()
  for ((i = 1; i < COMP_CWORD; i++)); do
    w="${{COMP_WORDS[i]}}"
    if ((skip)); then
      skip=0
      {2}_pass "$opt" "$w"
      continue
    fi
    # bash splits --name=value into three words.
    if [[ $w == "=" ]]; then
      [[ -n $opt ]] && skip=1
      continue
    fi
    opt=
    if [[ $w == -- ]]; then
      COMPREPLY=()
      return 0
    fi
    if [[ $w == -* ]]; then
      if [[ $w == *=* ]]; then
        {2}_pass "${{w%%=*}}" "${{w#*=}}"
      elif [[ " $({2}_value_options "$cmdpath") " == *" $w "* ]]; then
        opt=$w
        [[ ${{COMP_WORDS[i+1]}} != "=" ]] && skip=1
      fi
      continue
    fi
    # As on the command line, the first word that names no command is an argument, and so is
    # every word after it.
    ((args)) && continue
    child=$({2}_child "$cmdpath" "$w")
    if [[ -n $child ]]; then cmdpath=$child; else args=1; fi
  done
  local prev="${{COMP_WORDS[COMP_CWORD-1]}}"
  [[ $prev == "=" ]] && prev="${{COMP_WORDS[COMP_CWORD-2]}}"
  if [[ $cur == "=" ]]; then cur=""; fi
  if [[ $prev == -* && " $({2}_value_options "$cmdpath") " == *" $prev "* ]]; then
    COMPREPLY=($(compgen -f -- "$cur"))
    return 0
  fi
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$({2}_options "$cmdpath")" -- "$cur"))
  elif ((args)); then
    # Past an argument only more arguments fit: what the program lists, never a command name.
    COMPREPLY=()
    {2}_add_listed "$cur" "$({2}_dynamic "$cmdpath" "${{COMP_WORDS[0]}}" "${{pass[@]}}")"
  else
    COMPREPLY=($(compgen -W "$({2}_words "$cmdpath")" -- "$cur"))
    {2}_add_listed "$cur" "$({2}_dynamic "$cmdpath" "${{COMP_WORDS[0]}}" "${{pass[@]}}")"
  fi
  return 0
}}

complete -F _{1} {0}
)SH",
                     name, Id(name), prefix, Quote(CandidateOptions(root)));
  return out;
}

// Follows the same walk as the bash script, with zsh's differences: words counts from 1, so the
// loop starts at 2 to pass the program name, and --level=debug stays one word that is split at its
// first "=".
std::string ZshCompletion(const Command& root) {
  const std::string name = root.Name();
  const std::string prefix = "__" + Id(name);
  const auto entries = Collect(root);
  // The #compdef tag must be on the first line, where zsh looks for it in files on its function
  // path; the compdef call at the end serves a script that is sourced.
  std::string out = fmt::format("#compdef {0}\n# zsh completion for {0}; load with: source <({0} completion zsh)\n\n", name);
  out += Tables(prefix, entries);
  // The shared tables print bare words, so descriptions need a table of their own. Keys such as
  // 'lumo config|words' and 'lumo config|options' fill the array reply, which the calling function
  // declares local.
  out += fmt::format("{}_described() {{\n  case \"$1\" in\n", prefix);
  for (const auto& e : entries) {
    std::string items;
    // A candidate without a description, such as one from validArgs, gets no colon: 'bash', but
    // 'check:Check the settings'.
    for (const auto& [word, desc] : e.words) items += " " + Quote(word + (desc.empty() ? "" : ":" + Sanitize(desc)));
    out += fmt::format("    {}) reply=({}) ;;\n", Quote(e.path + "|words"), items);
    // The string is reused for the options, so the words must go first.
    items.clear();
    for (const auto& [opt, desc] : e.options) items += " " + Quote(opt + ":" + Sanitize(desc));
    out += fmt::format("    {}) reply=({}) ;;\n", Quote(e.path + "|options"), items);
  }
  out += "    *) reply=() ;;\n  esac\n}\n\n";
  // The (Q) flag strips quoting from a typed value without expanding it, and (f) splits the
  // program's output at line ends, so a listed name with spaces stays one candidate.
  out += fmt::format(R"SH(# An option whose value changes what the program lists: its value as typed, without its
# quotes, and with a leading ~ as $HOME. Nothing in it is expanded or run.
{2}_pass() {{
  case {3} in *" $1 "*) ;; *) return ;; esac
  local v=${{(Q)2}}
  [[ $2 == '~' || $2 == '~/'* ]] && v=$HOME${{v:1}}
  pass+=("$1=$v")
}}

_{1}() {{
  local cmdpath={0} i w child skip=0 args=0 cur prev opt=
  local -a reply pass
  for ((i = 2; i < CURRENT; i++)); do
    w="${{words[i]}}"
    if ((skip)); then
      skip=0
      {2}_pass "$opt" "$w"
      continue
    fi
    [[ $w == -- ]] && return 1
    if [[ $w == -* ]]; then
      if [[ $w == *=* ]]; then
        {2}_pass "${{w%%=*}}" "${{w#*=}}"
      elif [[ " $({2}_value_options "$cmdpath") " == *" $w "* ]]; then
        opt=$w
        skip=1
      fi
      continue
    fi
    # As on the command line, the first word that names no command is an argument, and so is
    # every word after it.
    ((args)) && continue
    child=$({2}_child "$cmdpath" "$w")
    if [[ -n $child ]]; then cmdpath=$child; else args=1; fi
  done
  cur="${{words[CURRENT]}}"
  prev="${{words[CURRENT-1]}}"
  if [[ $prev == -* && " $({2}_value_options "$cmdpath") " == *" $prev "* ]]; then
    _files
    return
  fi
  if [[ $cur == -* ]]; then
    {2}_described "$cmdpath|options"
    _describe -t options 'option' reply
  elif ((args)); then
    # Past an argument only more arguments fit: what the program lists, never a command name.
    reply=(${{(f)"$({2}_dynamic "$cmdpath" "${{words[1]}}" "${{pass[@]}}")"}})
    (( ${{#reply}} )) || return 1
    _describe -t arguments 'argument' reply
  else
    {2}_described "$cmdpath|words"
    reply+=(${{(f)"$({2}_dynamic "$cmdpath" "${{words[1]}}" "${{pass[@]}}")"}})
    _describe -t commands 'command' reply
  fi
}}

if (( $+functions[compdef] )); then
  compdef _{1} {0}
fi
)SH",
                     name, Id(name), prefix, Quote(CandidateOptions(root)));
  return out;
}

}  // namespace lumo::cmd
