// The UI pages: the template of the resource directory, the page-title
// table, the page chosen from the URL, and the one form action, granting a
// mandate.
//
// A `Ui` loads templates/index.html of its resource directory once
// (`initTemplates`, a run-once guard that makes concurrent first calls wait
// for the one load) and is only read afterwards; rendering is thread-safe.
// The process has one (`processUi`); tests make their own.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/form_values.h"
#include "base/stream.h"
#include "base/time.h"
#include "client/cmd/fenwox-client/web/service_env.h"
#include "net/handler.h"
#include "webtemplate/functions.h"
#include "webtemplate/template.h"

namespace fenwox::client::cmd::fenwox_client::web {

// The data every page is rendered with.
struct clientContext {
  std::string ParticipantId;  // the node's own address
  std::string ServerURL;      // the market base URL, ending in "/"
  std::string Page;           // the page to show
  // Why the mandate form was refused (shown as a banner), or empty.
  std::string Error{};
  // The values the mandate form shows: the refused form's own, so that the
  // user can mend them, else mandateFormDefaults().
  std::map<std::string, std::string> Form{};
};

// The mandate form's fields and what a fresh form shows in them: a sell, one
// trade, valid for 60 minutes once that limit is chosen.
const std::map<std::string, std::string>& mandateFormDefaults();

// "page.home" -> "Home", "page.account" -> "Account".
const fenwox::webtemplate::TextTable& pageTitles();

class Ui {
 public:
  explicit Ui(std::string resourceDir);

  // Loads the template on the first call; later calls return the first result.
  base::Result<void> initTemplates();
  // Renders "index.html" with `ctx`; initTemplates must have succeeded.
  base::Result<void> render(base::Writer& out, const clientContext& ctx) const;

 private:
  std::string resourceDir_;
  std::once_flag once_;
  base::Error loadError_;
  fenwox::webtemplate::TemplateSet templates_;
};

// The process's UI over `resourceDir` (the first call fixes the directory).
Ui& processUi(const std::string& resourceDir);
// processUi(resourceDir).initTemplates(): run once during start-up.
base::Result<void> initTemplates(const std::string& resourceDir);

// Serves "/" and "/ui/": the "action" form protocol, then the page. An
// action is taken only from a URL-encoded POST body (the UI's own form):
// an action in the query, which any party can put into a URL that the
// browser or the node itself requests, is refused with 405 "Method not
// allowed" for other methods than POST and with 400
// "Form actions are only accepted in a URL-encoded POST body" for a POST.
void handleHome(const ServiceEnv& env, net::ResponseWriter& w, net::Request& r);

// A mandate form whose values no trade can have (an article that no buy
// route can name, a negative price, more bitcoin than can exist) or that
// lacks a value: the errors of handleGrantMandate that wrap it are answered
// 400, all others 500. A browser (Accept naming text/html) gets the page
// again with the reason and its values; a program gets the plain-text answer.
inline const base::Error ErrInvalidMandate = base::Error::sentinel("Invalid mandate");

// Builds a mandate from the form values and registers it; nothing is
// registered on an error. The article must be a path segment of letters,
// digits and "-._~" (not "." or ".."); the price must not be negative, and
// one in bitcoin not more than the 21 million BTC that can ever exist.
base::Result<void> handleGrantMandate(client::ActivityManager& am, const base::Values& form,
                                      const base::Time& now);

}  // namespace fenwox::client::cmd::fenwox_client::web
