/*
 * Lists, reserves and deletes domain reservations through the API. Each run function sets up the
 * logger, gets a client made with the API key, makes its calls and hands an API error back to its
 * caller, except in the clear command, which logs failed deletions. Listing, deleting and clearing
 * start from the full list of reservations, because deletion works by ID while the user knows
 * names. The builders at the end tie these functions to commands that share one Settings object,
 * which must outlive them.
 */
#include <algorithm>

#include "api/client.h"
#include "cmd/choice_prompt.h"
#include "cmd/commands.h"
#include "cmd/config_file.h"
#include "cmd/logger_setup.h"
#include "cmd/terminal.h"
#include "logging/control_escape.h"
#include "logging/logger.h"

namespace lumo::cmd {
namespace {

struct domainReserveCommandOptions {
  std::string subdomain;
  // Sent with the reservation unless the location option or its environment variable supplies
  // another value.
  std::string location = "ru";
};

struct domainDeleteCommandOptions {
  std::string domainName;
};

// newDomainClient makes the API client of one domain command, authenticated with the API
// key from the option, the environment or the configuration file.
core::Result<std::unique_ptr<api::Client>> newDomainClient(Settings& settings) {
  const std::string key = ReadApiKeyFromConfig(settings);
  // An empty key is passed on as it is: ReadApiKeyFromConfig may return one when neither the
  // settings nor the file holds a key.
  return api::New(settings.apiAddr, {api::WithUserApiKey(key)});
}

struct reservedDomains {
  // Kept beside the list so that a caller can delete entries with the same client, without reading
  // the key again.
  std::unique_ptr<api::Client> client;
  std::vector<core::Domain> domains;
};

// listReservedDomains is the common start of the commands that look at every reservation.
core::Result<reservedDomains> listReservedDomains(Settings& settings) {
  auto client = newDomainClient(settings);
  if (!client) return std::unexpected(client.error());
  auto domains = (*client)->Domain.List({});
  if (!domains) return std::unexpected(domains.error());
  // Both results are moved out, which is possible only after the two error checks above.
  return reservedDomains{std::move(*client), std::move(*domains)};
}

core::Status domainListCommandRun(Settings& settings) {
  SetupLogger(settings);
  auto reserved = listReservedDomains(settings);
  if (!reserved) return std::unexpected(reserved.error());
  // An empty list is a normal answer, so it is logged and the command succeeds.
  if (reserved->domains.empty()) {
    logging::Info("Nothing found");
    return {};
  }
  for (const auto& domain : reserved->domains) logging::Info("{}", logging::Outside(domain.Domain));
  return {};
}

core::Status domainReserveCommandRun(Settings& settings, domainReserveCommandOptions& options, const Args& args) {
  SetupLogger(settings);
  // Tested before the client is made, so a call without a subdomain needs neither the key nor the
  // network.
  if (args.empty()) return core::Fail("subdomain must be specified");
  options.subdomain = args.front();
  auto client = newDomainClient(settings);
  if (!client) return std::unexpected(client.error());
  auto domain = (*client)->Domain.Add({.Location = options.location, .Subdomain = options.subdomain});
  if (!domain) return std::unexpected(domain.error());
  // Logs the name the API returned, not the argument, since the reply holds the full reservation.
  logging::Info("{} reserved", logging::Outside(domain->Domain));
  return {};
}

core::Status domainDeleteCommandRun(Settings& settings, domainDeleteCommandOptions& options, const Args& args) {
  SetupLogger(settings);
  // The argument is optional here; an empty domainName is what later leads to the prompt.
  if (!args.empty()) options.domainName = args.front();
  auto reserved = listReservedDomains(settings);
  if (!reserved) return std::unexpected(reserved.error());
  const auto& domains = reserved->domains;
  // Comes before the prompt and the terminal check, so with no reservations even a script that
  // gives no name ends with success.
  if (domains.empty()) {
    logging::Info("Nothing to delete");
    return {};
  }
  if (options.domainName.empty()) {
    // Waiting for keys that can never come would hang a script; say what to do instead.
    if (!terminal::IsInputTerminal()) {
      return core::Fail("no domain name given and standard input is not a terminal: pass the domain name as an argument");
    }
    // The prompt takes ownership of its choices, so it gets copies of the names; the reservations
    // stay intact for the look-up of the ID below.
    std::vector<std::string> names;
    names.reserve(domains.size());
    for (const auto& domain : domains) names.push_back(domain.Domain);
    auto chosen = PromptChoice("Choose a domain:", std::move(names));
    if (!chosen) return std::unexpected(chosen.error());
    options.domainName = std::move(*chosen);
    // An empty choice means that nothing was picked, and the command ends without deleting.
    if (options.domainName.empty()) return {};
  }
  // The comparison is exact and covers the whole name: if the list holds "a.example", then "a"
  // does not match it. The prompted name came from this same list, so it is found.
  const auto match = std::ranges::find(domains, options.domainName, &core::Domain::Domain);
  // Delete needs a real ID, so an entry with ID 0 is treated like a name that is not on the list:
  // nothing is sent and the command ends with success.
  if (match == domains.end() || match->ID == 0) return {};
  if (auto status = reserved->client->Domain.Delete(match->ID); !status) return status;
  logging::Info("{} deleted", options.domainName);
  return {};
}

core::Status domainClearCommandRun(Settings& settings) {
  SetupLogger(settings);
  auto reserved = listReservedDomains(settings);
  if (!reserved) return std::unexpected(reserved.error());
  if (reserved->domains.empty()) {
    logging::Info("Nothing to delete");
    return {};
  }
  for (const auto& domain : reserved->domains) {
    if (auto status = reserved->client->Domain.Delete(domain.ID); !status) {
      logging::Error("{} failed to delete: {}", logging::Outside(domain.Domain),
                     logging::Outside(status.error().Text()));
      // One failed deletion does not stop the others. With three domains and an error on the
      // second, the third is still tried.
      continue;
    }
    logging::Info("{} deleted", logging::Outside(domain.Domain));
  }
  return {};
}

std::unique_ptr<Command> domainReserveCommand(Settings& settings) {
  auto command = std::make_unique<Command>("reserve SUBDOMAIN [flags]", "Reserve a subdomain");
  command->aliases = {"add"};
  auto options = std::make_shared<domainReserveCommandOptions>();
  command->AddString("location", options->location, "Tunnel server location", {.env = "LUMO_LOCATION"});
  // The lambda shares ownership of the options, so the location string handed to AddString stays
  // alive after this builder returns.
  command->run = [&settings, options](const Args& args) { return domainReserveCommandRun(settings, *options, args); };
  return command;
}

std::unique_ptr<Command> domainDeleteCommand(Settings& settings) {
  auto command = std::make_unique<Command>("delete [domain] [flags]", "Delete a reserved domains");
  command->aliases = {"del"};
  auto options = std::make_shared<domainDeleteCommandOptions>();
  command->run = [&settings, options](const Args& args) { return domainDeleteCommandRun(settings, *options, args); };
  return command;
}

std::unique_ptr<Command> domainClearCommand(Settings& settings) {
  auto command = std::make_unique<Command>("clear [flags]", "Delete all the reserved domains");
  command->run = [&settings](const Args&) { return domainClearCommandRun(settings); };
  return command;
}

std::unique_ptr<Command> domainListCommand(Settings& settings) {
  auto command = std::make_unique<Command>("list [flags]", "List all the reserved domains");
  command->aliases = {"ls"};
  command->run = [&settings](const Args&) { return domainListCommandRun(settings); };
  return command;
}

}  // namespace

std::unique_ptr<Command> domainCommand(Settings& settings) {
  auto command = std::make_unique<Command>("domain", "Manage your domain reservations");
  // Declared on the parent as persistent, so the four subcommands accept it too. It is tied to
  // settings.apiKey, which ReadApiKeyFromConfig looks at before it opens the file.
  command->AddString("api-key", settings.apiKey, "Your Lumo api key",
                     {.env = "LUMO_API_KEY", .persistent = true, .credential = true});
  command->AddCommand(domainReserveCommand(settings));
  command->AddCommand(domainDeleteCommand(settings));
  command->AddCommand(domainClearCommand(settings));
  command->AddCommand(domainListCommand(settings));
  return command;
}

}  // namespace lumo::cmd
