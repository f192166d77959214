#include "client/cmd/fenwox-client/web/ui.h"

#include <chrono>
#include <limits>
#include <memory>
#include <optional>

#include "base/format.h"
#include "base/line_logger.h"
#include "base/url_escape.h"
#include "client/cmd/fenwox-client/web/protector.h"
#include "client/engine/activity.h"
#include "client/engine/mandate.h"
#include "net/message/media_type.h"
#include "net/message/request_form.h"
#include "net/reply.h"

namespace fenwox::client::cmd::fenwox_client::web {

namespace wt = fenwox::webtemplate;

const wt::TextTable& pageTitles() {
  static const wt::TextTable table{{"page.home", "Home"}, {"page.account", "Account"}};
  return table;
}

Ui::Ui(std::string resourceDir)
    : resourceDir_(std::move(resourceDir)),
      templates_(wt::FunctionMap{{"dict", wt::dict}, {"text", wt::textFunction(pageTitles())}}) {}

base::Result<void> Ui::initTemplates() {
  // A failed load is kept like a good one: the guard counts the lambda as done once it returns, so
  // a missing or broken file is reported again by later calls but not read again.
  std::call_once(once_, [this] {
    std::string path = resourceDir_ + "/templates/index.html";
    if (auto r = templates_.parseFile(path); !r) {
      loadError_ = r.error();
    } else if (!templates_.has("index.html")) {
      loadError_ = base::errorf("template: no template \"index.html\" in {}", path);
    }
  });
  if (loadError_) return base::fail(loadError_);
  return base::ok();
}

const std::map<std::string, std::string>& mandateFormDefaults() {
  static const std::map<std::string, std::string> defaults{
      {"type", "SELL"},          {"articleid", ""},      {"price", ""},           {"usetradesleft", "on"},
      {"tradesleft", "1"},       {"usevaliduntil", ""},  {"validminutes", "60"},
  };
  return defaults;
}

base::Result<void> Ui::render(base::Writer& out, const clientContext& ctx) const {
  // Every field of the form has a value, so that the template never meets a missing one.
  wt::Map form;
  for (const auto& [name, fallback] : mandateFormDefaults()) {
    auto it = ctx.Form.find(name);
    form.emplace(name, wt::Value(it != ctx.Form.end() ? it->second : ctx.Form.empty() ? fallback : std::string()));
  }
  wt::Value data(wt::Map{{"ParticipantId", wt::Value(ctx.ParticipantId)},
                         {"ServerURL", wt::Value(ctx.ServerURL)},
                         {"Page", wt::Value(ctx.Page)},
                         {"Error", wt::Value(ctx.Error)},
                         {"Form", wt::Value(std::move(form))}});
  return templates_.execute(out, "index.html", data);
}

Ui& processUi(const std::string& resourceDir) {
  static Ui ui(resourceDir);
  return ui;
}

base::Result<void> initTemplates(const std::string& resourceDir) { return processUi(resourceDir).initTemplates(); }

namespace {

// A signed decimal number in the 32-bit range.
base::Result<int32_t> parseInt32(std::string_view text) {
  client::ActivityKey v = 0;
  if (auto r = client::ParseActivityKey(text, v); !r) return base::fail(r.error());
  // Checked before the cast narrows the number: 2147483647 passes, 2147483648 is refused.
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
    return base::fail(base::errorf("parsing {}: value out of range", base::quote(text)));
  }
  return static_cast<int32_t>(v);
}

// The whole mandate refused, with `message` as the answer's text.
std::unexpected<base::Error> invalid(std::string message) {
  return base::fail(base::Error::wrapping(std::move(message), ErrInvalidMandate));
}

// Whether `article` can stand as one segment of a buy route's path
// (/buy/<article>) as it is: unreserved characters only, and not a segment
// that path cleaning would remove.
bool pathSegment(std::string_view article) {
  if (article == "." || article == "..") return false;
  for (char ch : article) {
    if (!base::isUrlUnreserved(static_cast<unsigned char>(ch))) return false;
  }
  return true;
}

// The largest price a mandate may name in `currency`: for bitcoin the 21
// million BTC that can ever exist. The other currencies have no bound
// beyond the digit limits of the money text (less than 10^8 units).
std::optional<client::Money> priceBound(common::money::Currency currency) {
  if (currency == common::money::Currency::BTC) {
    return client::Money{21'000'000LL * 100'000'000LL, common::money::Currency::BTC};
  }
  return std::nullopt;
}

bool urlEncodedBody(const net::Request& r) {
  auto type = net::message::ParseMediaType(r.header.get("Content-Type"));
  return type && type->type == "application/x-www-form-urlencoded";
}

}  // namespace

base::Result<void> handleGrantMandate(client::ActivityManager& am, const base::Values& form,
                                      const base::Time& now) {
  client::MandateInfo m;
  std::string type = form.Get("type");
  if (type == "BUY") {
    m.Type = client::BidType::BUY;
  } else if (type == "SELL") {
    m.Type = client::BidType::SELL;
  } else {
    return base::fail(base::errorf("Illegal trade type: {}", type));
  }
  std::string article = form.Get("articleid");
  if (article.empty()) return invalid("Article must not be empty");
  if (!pathSegment(article)) {
    return invalid(fmt::format("Article must be a path segment of letters, digits and -._~: {}", article));
  }
  m.Article = client::ArticleId(article);
  std::string price = form.Get("price");
  if (auto p = m.Price.Parse(price); !p) return base::fail(p.error());
  if (m.Price.Amount < 0) return invalid(fmt::format("Price must not be negative: {}", price));
  if (auto bound = priceBound(m.Price.Currency); bound && m.Price.Amount > bound->Amount) {
    return invalid(fmt::format("Price must not exceed {}: {}", bound->String(), price));
  }
  m.UseTradesLeft = form.Get("usetradesleft") == "on";
  m.UseUntil = form.Get("usevaliduntil") == "on";

  auto trades = parseInt32(form.Get("tradesleft"));
  if (!trades) return base::fail(base::wrap("Illegal value for trades left: {}", trades.error()));
  if (*trades < 1) return base::fail(base::errorf("Number of trades left must be positive, but is: {}", *trades));
  auto minutes = parseInt32(form.Get("validminutes"));
  if (!minutes) return base::fail(base::wrap("Illegal value for minutes left: {}", minutes.error()));
  if (*minutes < 1) return base::fail(base::errorf("Number of minutes left must be positive, but is: {}", *minutes));

  // The deadline must fit the clock's range (about the year 2262): counted
  // in whole minutes, so that the comparison itself cannot overflow.
  auto roomLeft = std::chrono::sys_time<std::chrono::nanoseconds>::max() - now.instant;
  if (*minutes > std::chrono::duration_cast<std::chrono::minutes>(roomLeft).count()) {
    return base::fail(base::errorf("Number of minutes left is too large: {}", *minutes));
  }
  m.TradesLeft = *trades;
  m.Until = now;
  m.Until.instant += std::chrono::minutes(*minutes);
  if (!m.UseTradesLeft && !m.UseUntil) {
    // A mandate without limits would trade for ever: it is good for one trade.
    m.UseTradesLeft = true;
    m.TradesLeft = 1;
  }
  am.RegisterMandate(am.NewKey(), std::make_shared<client::Mandate>(m));
  return base::ok();
}

namespace {

// The page named by the path: /ui/<name>, "home" for every other path;
// with `status` and a refused form's reason and values when given.
void renderPage(const ServiceEnv& env, net::ResponseWriter& w, const net::Request& r, int status = 200,
                std::string error = {}, std::map<std::string, std::string> form = {}) {
  clientContext ctx{env.identity ? env.identity->GetAddress() : std::string(), env.marketBaseURL,
                    r.path.starts_with("/ui/") ? r.path.substr(4) : "home", std::move(error), std::move(form)};
  if (auto i = env.ui->initTemplates(); !i) {
    env.logf("Error rendering UI: {}", i.error());
    net::writeError(w, i.error().message(), 500);
    return;
  }
  w.header().set("Content-Type", "text/html; charset=utf-8");
  if (status != 200) w.writeHeader(status);
  if (auto e = env.ui->render(w, ctx); !e) env.logf("Error rendering UI: {}", e.error());
}

// A browser's own form post: it asks for a page. A program (curl, a
// script) asks for anything and gets the plain-text answer.
bool wantsPage(const net::Request& r) { return r.header.get("Accept").find("text/html") != std::string::npos; }

}  // namespace

void handleHome(const ServiceEnv& env, net::ResponseWriter& w, net::Request& r) {
  auto query = net::message::ParseRequestQuery(r);
  if (!query) {
    net::writeError(w, query.error().message(), 400);
    return;
  }
  // The form of an action is the URL-encoded body the UI's mandate form
  // posts. Other bodies are not read: a multipart body is someone's work
  // posted to the node's own address (a seller's worker URL may lead there).
  base::Values form;
  if (r.method == "POST" && r.body && urlEncodedBody(r)) {
    auto body = net::message::ReadURLEncoded(*r.body);
    if (!body) {
      net::writeError(w, body.error().message(), 400);
      return;
    }
    form = std::move(*body);
  }
  std::string queryAction = query->Get("action");
  std::string action = form.Get("action");
  if (action.empty()) action = queryAction;
  if (action.empty()) {
    renderPage(env, w, r);
    return;
  }
  // An action may also come with a GET (a link or an image of another site).
  if (crossSite(r)) {
    net::writeError(w, kCrossSiteRefused, 403);
    return;
  }
  if (action != "permit") {
    net::writeError(w, fmt::format("Unrecognized form request: {}", action), 400);
    return;
  }
  // A URL is all that another party needs to make the browser or the node
  // itself send a request without any Origin: its query never acts.
  if (!queryAction.empty()) {
    if (r.method != "POST") {
      net::writeError(w, "Method not allowed", 405);
    } else {
      net::writeError(w, "Form actions are only accepted in a URL-encoded POST body", 400);
    }
    return;
  }
  if (auto g = handleGrantMandate(*env.activities, form, base::Time::now()); !g) {
    int status = g.error().is(ErrInvalidMandate) ? 400 : 500;
    if (!wantsPage(r)) {
      net::writeError(w, g.error().message(), status);
      return;
    }
    // The page again, with the reason and what the user typed.
    std::map<std::string, std::string> values;
    for (const auto& [name, fallback] : mandateFormDefaults()) values[name] = form.Get(name);
    renderPage(env, w, r, status, g.error().message(), std::move(values));
    return;
  }
  // Back to the page itself, so that reloading it does not grant again.
  net::redirect(w, r, r.path, 303);
}

}  // namespace fenwox::client::cmd::fenwox_client::web
