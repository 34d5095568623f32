/*
 * Turns the parser's definitions into shell completion scripts and a roff manual page. The
 * CLI::App is first flattened into plain Command, Arg and Opt values, where a name decides what a
 * word completes to. The writers for bash, zsh, fish and roff then format those values, each with
 * the quoting its output needs. The bash and fish scripts work out which argument the cursor is on
 * by counting words and stepping over option values, while the zsh script leaves that to
 * _arguments. No state is kept between calls.
 */
#include "vek/cli/doc.hpp"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <vector>

#include "common/version.hpp"

namespace kiv::cli {
namespace {

// What the word at some place completes to.
enum class Kind { none, agent_ids, shells, commands };

// One positional argument. Its index in Command::args is its position on the command line, which
// the bash and fish scripts compare with the number of arguments already typed.
struct Arg {
  std::string name;
  std::string description;  // with its default, when it has one
  bool required = false;
  Kind kind = Kind::none;
};

// One long spelling of an option; an option with two long names gives two of these. An empty value
// marks a flag, and the scripts then do not treat the word after it as belonging to it.
struct Opt {
  std::string name;         // "--every"
  std::string description;  // with its default, when it has one
  std::string value;        // "TEXT"; empty for a flag
  Kind kind = Kind::none;
};

// A flattened subcommand, not the kiv::cli::Command of command.hpp, which holds handlers.
// Including command.hpp here would make the name ambiguous in completion_script, which stands
// outside the unnamed namespace.
struct Command {
  std::string name;
  std::string description;
  std::vector<Arg> args;
  std::vector<Opt> opts;
};

// Goes by the name alone, so an argument or option under a new name completes to nothing until it
// is listed here. Options are looked up with their dashes: "--from" completes to agent ids, a
// positional called "from" would not.
Kind kind_of(const std::string& name) {
  if (name == "id" || name == "target" || name == "--from") return Kind::agent_ids;
  if (name == "shell") return Kind::shells;
  if (name == "command") return Kind::commands;
  return Kind::none;
}

// The option's description, and its default as --help shows it.
std::string described(const CLI::Option& o) {
  const std::string& def = o.get_default_str();
  return def.empty() ? o.get_description() : o.get_description() + " (default: " + def + ")";
}

// Works from long names, so an option that has only a short one gives no entry. Hidden options (an
// empty group) are left out, and so are positionals, which commands_of collects as arguments.
std::vector<Opt> options_of(const CLI::App& app) {
  std::vector<Opt> out;
  for (const CLI::Option* o : app.get_options({})) {
    if (o->get_group().empty() || o->get_positional()) continue;
    for (const auto& l : o->get_lnames()) {
      Opt opt{"--" + l, described(*o), "", kind_of("--" + l)};
      if (o->get_items_expected_max() > 0) opt.value = o->get_type_name();
      // An option that takes a value but has no type name still needs some text here, because an
      // empty value would make every writer treat it as a flag.
      if (opt.value.empty() && o->get_items_expected_max() > 0) opt.value = "VALUE";
      out.push_back(std::move(opt));
    }
  }
  return out;
}

// The visible commands, in the order they were defined, and `help`, which is read before the
// parser.
std::vector<Command> commands_of(const CLI::App& app) {
  std::vector<Command> out;
  // The empty filter asks for all subcommands that are defined; the overload without an argument
  // would give only those parsed on this command line.
  for (const CLI::App* sub : app.get_subcommands({})) {
    if (sub->get_group().empty()) continue;
    Command c{sub->get_name(), sub->get_description(), {}, options_of(*sub)};
    // Definition order is kept, since the scripts find an argument by its index. get_name(true)
    // gives the positional name, such as "id", which is the form kind_of compares.
    for (const CLI::Option* o : sub->get_options({}))
      if (o->get_positional() && !o->get_group().empty())
        c.args.push_back(
            {o->get_name(true), described(*o), o->get_required(), kind_of(o->get_name(true))});
    out.push_back(std::move(c));
  }
  out.push_back({"help",
                 "Show the help of vek, or of one command",
                 {{"command", "A command", false, Kind::commands}},
                 {}});
  return out;
}

// The names of the commands; `help` offers the others.
std::string names(const std::vector<Command>& commands, bool with_help = true) {
  std::string out;
  for (const auto& c : commands)
    if (with_help || c.name != "help") out += (out.empty() ? "" : " ") + c.name;
  return out;
}

// Text inside single quotes, for bash, zsh and fish alike ('\'' closes, escapes and reopens;
// fish reads \' inside quotes instead).
std::string sh_quoted(std::string_view s) {
  std::string out = "'";
  // For example, it's becomes 'it'\''s': the quote closes the string, an escaped quote follows,
  // and a new string opens.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Inside fish's single quotes a backslash escapes a quote or another backslash, so both get one in
// front: it's becomes 'it\'s' and a\b becomes 'a\\b'.
std::string fish_quoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// Writes one case branch per command, with four blank-separated lists: its options, those that
// take a value, those whose value is an agent id, and one word per positional. In the last list
// "-" holds the place of a positional with nothing to offer, so that kinds[n] stays in step: an id
// followed by free text gives args='ids -'.
std::string bash_script(const std::vector<Command>& commands, const std::vector<Opt>& top) {
  std::string cases;
  for (const auto& c : commands) {
    std::string opts, valued, ids_valued, args;
    for (const auto& o : c.opts) {
      opts += (opts.empty() ? "" : " ") + o.name;
      if (!o.value.empty()) valued += (valued.empty() ? "" : " ") + o.name;
      if (o.kind == Kind::agent_ids) ids_valued += (ids_valued.empty() ? "" : " ") + o.name;
    }
    for (const auto& a : c.args)
      args += std::string(args.empty() ? "" : " ") + (a.kind == Kind::agent_ids  ? "ids"
                                                      : a.kind == Kind::shells   ? "shells"
                                                      : a.kind == Kind::commands ? "commands"
                                                                                 : "-");
    // The command name is a bare case pattern and the lists stand in single quotes unescaped, so
    // names must hold no blanks, quotes or glob characters.
    cases += fmt::format("    {}) opts='{}' valued='{}' id_valued='{}' args='{}' ;;\n", c.name,
                         opts, valued, ids_valued, args);
  }
  std::string top_opts;
  for (const auto& o : top) top_opts += (top_opts.empty() ? "" : " ") + o.name;
  // Doubled braces are literal ones for fmt; single ones are fields. Word lists reach _vek_words
  // by process substitution, because a pipe would run it in a subshell and lose COMPREPLY. With a
  // valued --every, the words "a --every = 1d" after the command count like this: a makes n 1,
  // --every sets skip, = leaves it set and 1d clears it, so the cursor is on kinds[1], the second
  // argument.
  return fmt::format(R"SH(# bash completion for vek {version} (written by: vek completion bash)
_vek_words() {{
  # The words read, one per line, that begin with the word being completed (as typed: quoted,
  # or with backslashes), quoted for the shell the same way. Words beginning with - are options.
  local w typed=$cur quote=
  case $typed in
    \'*) quote=\' typed=${{typed#\'}} ;;
    \"*) quote=\" typed=${{typed#\"}} ;;
    *) typed=$(printf '%s' "$typed" | sed 's/\\\(.\)/\1/g') ;;
  esac
  while IFS= read -r w; do
    [[ $w == "$typed"* ]] || continue
    [[ $w == -* && $typed != -* ]] && continue
    if [[ $quote == \' && $w != *\'* ]] || [[ $quote == \" && $w != *[\"\\\$\`]* ]]; then
      COMPREPLY+=("$quote$w$quote")
    else
      COMPREPLY+=("$(printf '%q' "$w")")
    fi
  done
  return 0
}}
_vek_ids() {{
  # The agent ids, from the vek being completed (its path as typed), else the one on the PATH.
  local vek=${{COMP_WORDS[0]}}
  case $vek in
    "~/"*) vek=$HOME/${{vek#"~/"}} ;;
    '$HOME/'*) vek=$HOME/${{vek#'$HOME/'}} ;;
  esac
  vek=$(printf '%s' "$vek" | sed 's/\\\(.\)/\1/g; s/^'"'"'\(.*\)'"'"'$/\1/; s/^"\(.*\)"$/\1/')
  type -P -- "$vek" >/dev/null 2>&1 || vek=vek
  type -P -- "$vek" >/dev/null 2>&1 || return 0
  _vek_words < <("$vek" __ids 2>/dev/null)
}}
_vek() {{
  local cur=${{COMP_WORDS[COMP_CWORD]}} prev=${{COMP_WORDS[COMP_CWORD-1]}}
  local cmd= at=0 i w n=0 skip=
  COMPREPLY=()
  for ((i = 1; i < COMP_CWORD; i++)); do
    if [[ ${{COMP_WORDS[i]}} != -* ]]; then cmd=${{COMP_WORDS[i]}} at=$i; break; fi
  done
  local opts= valued= id_valued= args=
  case $cmd in
    '')
      if [[ $cur == -* ]]; then _vek_words < <(printf '%s\n' {top}); else _vek_words < <(printf '%s\n' {commands}); fi
      return 0 ;;
{cases}    *) return 0 ;;
  esac
  # An option's value is its next word; "--every=1d" comes as three words, "=" in the middle
  # (a word break of bash).
  for ((i = at + 1; i < COMP_CWORD; i++)); do
    w=${{COMP_WORDS[i]}}
    if [[ -n $skip ]]; then [[ $w == = ]] || skip=; continue; fi
    case " $valued " in *" $w "*) skip=1; continue ;; esac
    [[ $w == -* ]] || n=$((n + 1))
  done
  if [[ $prev == = ]] && ((COMP_CWORD > 1)); then prev=${{COMP_WORDS[COMP_CWORD-2]}}; fi
  if [[ $cur == = ]]; then prev=${{COMP_WORDS[COMP_CWORD-1]}} cur= skip=1; fi
  if [[ -n $skip ]]; then
    case " $id_valued " in *" $prev "*) _vek_ids ;; esac
    return 0
  fi
  if [[ $cur == -* ]]; then _vek_words < <(printf '%s\n' $opts); return 0; fi
  local kinds=($args)
  case ${{kinds[n]-}} in
    ids) _vek_ids ;;
    shells) _vek_words < <(printf '%s\n' {shells}) ;;
    commands) _vek_words < <(printf '%s\n' {others}) ;;
  esac
  return 0
}}
complete -F _vek vek
)SH",
                     fmt::arg("version", kVersion), fmt::arg("top", top_opts),
                     fmt::arg("commands", names(commands)),
                     fmt::arg("others", names(commands, false)), fmt::arg("cases", cases),
                     fmt::arg("shells", fmt::join(kShells, " ")));
}

// A description inside the brackets of an _arguments word.
std::string zsh_bracketed(std::string_view s) {
  std::string out;
  for (char c : s) {
    // A bare ] would end the description early. With these escapes, "a: [b]" comes out as a\:
    // \[b\].
    if (c == '[' || c == ']' || c == '\\' || c == ':') out += '\\';
    out += c;
  }
  return out;
}

// Gives the last field of an _arguments spec: a function to call for agent ids, or a parenthesised
// list of words for a fixed set.
std::string zsh_action(Kind kind, const std::vector<Command>& commands) {
  switch (kind) {
    case Kind::agent_ids:
      return "_vek_ids";
    case Kind::shells:
      return fmt::format("({})", fmt::join(kShells, " "));
    case Kind::commands:
      return fmt::format("({})", names(commands, false));
    case Kind::none:
      break;
  }
  // A single blank tells _arguments that a word belongs here but has no matches to offer; the
  // message is still shown.
  return " ";
}

// Each command becomes one _arguments call with a quoted spec for each option and positional.
std::string zsh_script(const std::vector<Command>& commands, const std::vector<Opt>& top) {
  std::string described, cases, top_words;
  for (const auto& c : commands) {
    // _describe splits an entry at its first colon, so a command name must not hold one, while its
    // description may.
    described += "    " + sh_quoted(c.name + ":" + c.description) + "\n";
    std::string words;
    for (const auto& o : c.opts) {
      // A flag gives --yes[text]; an option with a value gives --every=[text]:TEXT: and then the
      // action. The = lets the value stand in the same word or in the next one.
      std::string word =
          o.name + (o.value.empty() ? "" : "=") + "[" + zsh_bracketed(o.description) + "]";
      if (!o.value.empty()) word += ":" + o.value + ":" + zsh_action(o.kind, commands);
      words += " \\\n        " + sh_quoted(word);
    }
    // One leading colon marks a required argument and two an optional one: a required id gives
    // :id:_vek_ids.
    for (const auto& a : c.args)
      words += " \\\n        " + sh_quoted(std::string(a.required ? ":" : "::") + a.name + ":" +
                                           zsh_action(a.kind, commands));
    cases += fmt::format("    {}) _arguments -s{} ;;\n", c.name, words);
  }
  for (const auto& o : top)
    top_words += " " + sh_quoted(o.name + "[" + zsh_bracketed(o.description) + "]");
  // _vek_bin is taken before the shift, since _vek_ids needs the vek that was typed to run it
  // again. The shift, with CURRENT lowered to match, makes the command the first word, as
  // _arguments expects. The last line serves both ways of loading: autoloaded from fpath, the
  // first run is already a completion; sourced, the file only registers _vek.
  return fmt::format(R"SH(#compdef vek
# zsh completion for vek {version} (written by: vek completion zsh)
# The agent ids, from the vek being completed (its path as typed), else the one on the PATH;
# those that look like options are left out (they need a -- before them).
_vek_ids() {{
  local vek=${{(Q)_vek_bin}}
  vek=${{vek/#\~/$HOME}}
  vek=${{vek/#\$HOME/$HOME}}
  (( $+commands[$vek] )) || [[ -x $vek ]] || vek=vek
  (( $+commands[$vek] )) || [[ -x $vek ]] || return 1
  local -a ids
  ids=(${{(f)"$($vek __ids 2>/dev/null)"}})
  ids=(${{ids:#-*}})
  compadd -a ids
}}
_vek() {{
  local _vek_bin=$words[1]
  local -a commands
  commands=(
{described}  )
  if (( CURRENT == 2 )); then
    if [[ $PREFIX == -* ]]; then _arguments{top}; else _describe -t commands 'vek command' commands; fi
    return
  fi
  local cmd=${{words[2]}}
  shift words
  (( CURRENT-- ))
  curcontext="${{curcontext%:*:*}}:vek-$cmd:"
  case $cmd in
{cases}  esac
}}
if [[ ${{funcstack[1]}} == _vek ]]; then _vek "$@"; else compdef _vek vek; fi
)SH",
                     fmt::arg("version", kVersion), fmt::arg("described", described),
                     fmt::arg("top", top_words), fmt::arg("cases", cases));
}

// Fish takes a flat list of `complete` lines, each with its own condition. What the bash script
// works out in one pass is therefore asked anew by the helper functions those conditions call.
std::string fish_script(const std::vector<Command>& commands, const std::vector<Opt>& top) {
  std::string lines;
  // Quotes the condition only; `rest` goes into the line as it is, so callers quote its parts
  // themselves.
  auto complete = [&](const std::string& condition, const std::string& rest) {
    lines += fmt::format("complete -c vek -n {} {}\n", fish_quoted(condition), rest);
  };
  auto arguments = [&](Kind kind) -> std::string {
    switch (kind) {
      case Kind::agent_ids:
        // The single quotes put off the substitution until a completion is asked for; unquoted,
        // the ids would be fixed when the script is loaded.
        return "-a '(__vek_ids)'";
      case Kind::shells:
        return fmt::format("-a {}", fish_quoted(fmt::format("{}", fmt::join(kShells, " "))));
      case Kind::commands:
        return fmt::format("-a {}", fish_quoted(names(commands, false)));
      case Kind::none:
        break;
    }
    return "";
  };
  for (const auto& c : commands)
    complete("__fish_use_subcommand",
             fmt::format("-a {} -d {}", fish_quoted(c.name), fish_quoted(c.description)));
  for (const auto& o : top)
    complete("__fish_use_subcommand",
             fmt::format("-l {} -d {}", o.name.substr(2), fish_quoted(o.description)));
  for (const auto& c : commands) {
    const std::string seen = "__vek_command_is " + c.name;
    std::string valued;
    for (const auto& o : c.opts) {
      if (!o.value.empty()) valued += " " + o.name;
      // -l wants the name without its dashes, hence substr(2). -x says that a value must follow
      // and that file names are no candidates for it: --every becomes `-l every -x`.
      complete(seen, fmt::format("-l {}{} -d {}", o.name.substr(2), o.value.empty() ? "" : " -x",
                                 fish_quoted(o.description)) +
                         (o.kind == Kind::none ? "" : " " + arguments(o.kind)));
    }
    // An argument of kind none gets no line but still uses up its index. The second argument of a
    // command with a valued --every gets the condition "...; and __vek_arg 1 --every".
    for (size_t i = 0; i < c.args.size(); ++i)
      if (c.args[i].kind != Kind::none)
        complete(fmt::format("{}; and __vek_arg {}{}", seen, i, valued), arguments(c.args[i].kind));
  }
  // __vek_arg counts from the third token, past vek and the command, and -opc leaves out the word
  // being completed. With "a --every 1d" typed, a makes n 1, --every sets skip and 1d clears it,
  // so argument 1 is due. "--every=1d" is a single token here and, beginning with a hyphen, is not
  // counted. While skip is still set the next word is an option's value, so no positional is
  // offered.
  return fmt::format(R"SH(# fish completion for vek {version} (written by: vek completion fish)
# The agent ids, from the vek being completed (its path as typed), else the one on the PATH;
# nothing, and no error, when neither can run.
function __vek_ids --description 'The agent ids of the kiv home'
    set -l vek (commandline -opc)[1]
    set vek (string replace -r -- '^~/' "$HOME/" $vek)
    set vek (string replace -r -- '^\$HOME/' "$HOME/" $vek)
    command -q -- $vek; or set vek vek
    command -q -- $vek; or return 0
    command $vek __ids 2>/dev/null | string match -v -- '-*'
end
# Is the command (the first word after vek that is no option) $argv[1]?
function __vek_command_is
    for t in (commandline -opc)[2..-1]
        string match -q -- '-*' $t; and continue
        test "$t" = "$argv[1]"
        return
    end
    return 1
end
# Is the word being completed the command's argument $argv[1] (0: the first)? The other
# arguments name the options that take a value.
function __vek_arg
    set -l n 0
    set -l skip 0
    for t in (commandline -opc)[3..-1]
        if test $skip -eq 1
            set skip 0
            continue
        end
        if contains -- $t $argv[2..-1]
            set skip 1
            continue
        end
        string match -q -- '-*' $t; or set n (math $n + 1)
    end
    test $skip -eq 0 -a $n -eq $argv[1]
end
complete -c vek -f
{lines})SH",
                     fmt::arg("version", kVersion), fmt::arg("lines", lines));
}

// Text for roff: a backslash, a hyphen (typed as a hyphen-minus, as in an option) and a line
// that would begin with a control character are escaped.
std::string roff(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\')
      out += "\\e";
    else if (c == '-')
      out += "\\-";
    else
      out += c;
  }
  // \& prints nothing but takes the first place on the line: ".x" becomes "\&.x". Only the first
  // character of `s` is looked at, so `s` is expected to be a single line.
  if (!out.empty() && (out.front() == '.' || out.front() == '\'')) out.insert(0, "\\&");
  return out;
}

// A required argument stands bare and an optional one in brackets: `forget` with its id gives
// \fBvek forget\fR \fIid\fR [\fIoptions\fR]. One entry in opts is enough for the options part,
// even a --help that man_page does not list.
std::string synopsis(const Command& c) {
  std::string out = "\\fBvek " + roff(c.name) + "\\fR";
  for (const auto& a : c.args)
    out += a.required ? " \\fI" + roff(a.name) + "\\fR" : " [\\fI" + roff(a.name) + "\\fR]";
  if (!c.opts.empty()) out += " [\\fIoptions\\fR]";
  return out;
}

}  // namespace

// A shell added to kShells needs a branch here as well, because the completion command
// dereferences the result for any name in that list.
std::optional<std::string> completion_script(const CLI::App& app, std::string_view shell) {
  const std::vector<Command> commands = commands_of(app);
  const std::vector<Opt> top = options_of(app);
  if (shell == "bash") return bash_script(commands, top);
  if (shell == "zsh") return zsh_script(commands, top);
  if (shell == "fish") return fish_script(commands, top);
  return std::nullopt;
}

// Only the COMMANDS section follows the parser. The text around it is written by hand and has to
// be kept in step with the exit codes, variables and files it describes.
std::string man_page(const CLI::App& app) {
  std::string out = fmt::format(
      ".TH VEK 1 \"\" \"vek {}\" \"User Commands\"\n"
      ".SH NAME\nvek \\- the kiv agent: timed alarms and messages beside a coding assistant\n"
      ".SH SYNOPSIS\n\\fBvek\\fR \\fIcommand\\fR [\\fIarguments\\fR] [\\fIoptions\\fR]\n.br\n"
      "\\fBvek\\fR \\fB\\-\\-version\\fR | \\fB\\-\\-help\\fR | \\fB\\-\\-help\\-all\\fR\n.br\n"
      "\\fBvek\\fR \\fIcommand\\fR \\fB\\-\\-help\\fR\n"
      ".SH DESCRIPTION\n"
      "A \\fBvek\\fR agent runs beside a coding assistant's session. It fires timed alarms "
      "into its spool, takes messages from other agents over loopback TCP, prints alarms and "
      "messages to the host as event lines on standard output when the host is idle, obeys "
      "stop requests, and hands off to a newer installed copy of itself. Status lines go to "
      "standard error.\n"
      ".SH COMMANDS\n",
      kVersion);
  for (const auto& c : commands_of(app)) {
    // The double quotes make the whole synopsis one argument of .SS. The full stop is added here,
    // so a command's description is written without one.
    out += ".SS \"" + synopsis(c) + "\"\n" + roff(c.description) + ".\n";
    for (const auto& a : c.args)
      if (!a.description.empty())
        out += ".TP\n\\fI" + roff(a.name) + "\\fR\n" + roff(a.description) + "\n";
    for (const auto& o : c.opts) {
      if (o.name == "--help" || o.name == "--help-all") continue;  // said once, above
      // .TP takes the next line as the tag and what follows as its indented text, so the name and
      // its value must share one line, with the break after both.
      out += ".TP\n\\fB" + roff(o.name) + "\\fR";
      if (!o.value.empty()) out += " \\fI" + roff(o.value) + "\\fR";
      out += "\n" + roff(o.description) + "\n";
    }
  }
  // This is roff already and does not pass through roff(), so a backslash the reader should see is
  // written as \\e, as in the Windows path.
  out +=
      ".SH EXIT STATUS\n"
      ".TP\n0\nDone: the alarm is on disk, the message taken or spooled, the agent stopped in "
      "order, the listing printed.\n"
      ".TP\n1\nNot done; one line on standard error says why.\n"
      ".TP\n64\nThe command line cannot be used (an unknown command or option, a malformed "
      "time or period).\n"
      ".TP\n2, 42\n\\fBvek poll\\fR only: a handoff left to a wrapper, or asked of the parent.\n"
      ".SH ENVIRONMENT\n"
      ".TP\n\\fBKIV_HOME\\fR\nThe kiv home (default: \\fB$XDG_DATA_HOME/kiv\\fR, else "
      "\\fB~/.local/share/kiv\\fR; on Windows \\fB%LOCALAPPDATA%\\ekiv\\fR).\n"
      ".TP\n\\fBKIV_TRACE\\fR\nWhen set and not 0, debug lines on standard error.\n"
      ".TP\n\\fBNO_COLOR\\fR\nWhen set and not empty, no colour sequences on standard error.\n"
      ".TP\n\\fBVEK_SESSION_ID\\fR\nThe session id recorded for the agent.\n"
      ".SH FILES\n"
      ".TP\n\\fI<home>/pulses/<id>.json\\fR\nThe pending alarms of an agent.\n"
      ".TP\n\\fI<home>/vekery/<id>/\\fR\nThe agent's folder: its spool \\fBspool.db\\fR, its "
      "record \\fBinfo.json\\fR and its markers.\n"
      ".SH SEE ALSO\n"
      "The README of kiv, and \\fBvek completion\\fR \\fIbash\\fR|\\fIzsh\\fR|\\fIfish\\fR for "
      "shell completion.\n";
  return out;
}

}  // namespace kiv::cli
