#include "tests/support/cli_case.h"

#include "tests/support/fake_server.h"
#include "tests/support/library_text.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace testing_support {

std::vector<std::string> Sent(const emulator::Emulator& emu) {
  std::vector<std::string> sent;
  for (const emulator::RecordedRequest& r : emu.requests())
    sent.push_back(r.method + " " + r.target);
  return sent;
}

std::string Fill(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [key, value] : values) {
    const std::string mark = "{" + key + "}";
    for (auto at = text.find(mark); at != std::string::npos;
         at = text.find(mark, at + value.size())) {
      text.replace(at, mark.size(), value);
    }
  }
  return text;
}

void ExpectBearerOnApiRequests(const emulator::Emulator& emu, const std::string& token) {
  for (const emulator::RecordedRequest& r : emu.requests()) {
    if (!r.path.starts_with("/v2/")) continue;
    EXPECT_EQ(r.Header("Authorization"), "Bearer " + token) << r.method << " " << r.target;
  }
}

namespace {

void expectRequests(const emulator::Emulator& emu, const std::vector<SentRequest>& want) {
  std::vector<emulator::RecordedRequest> got;
  for (const emulator::RecordedRequest& r : emu.requests()) {
    if (r.path.starts_with("/v2/")) got.push_back(r);
  }
  EXPECT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
    SCOPED_TRACE("request " + std::to_string(i));
    EXPECT_EQ(got[i].method, want[i].method);
    EXPECT_EQ(got[i].path, want[i].path);
    if (want[i].query) {
      EXPECT_EQ(got[i].query, *want[i].query);
    }
    if (!want[i].body) continue;
    if (want[i].body->empty()) {
      EXPECT_EQ(got[i].body, "");
    } else {
      EXPECT_EQ(nlohmann::json::parse(got[i].body, nullptr, /*allow_exceptions=*/false),
                nlohmann::json::parse(*want[i].body))
          << got[i].body;
    }
  }
}

std::vector<std::string> filled(const std::vector<std::string>& texts,
                                const std::map<std::string, std::string>& vars) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const std::string& t : texts) out.push_back(Fill(t, vars));
  return out;
}

}  // namespace

RunResult RunCase(CliHarness& h, const CliCase& c,
                  const std::map<std::string, std::string>& values) {
  SCOPED_TRACE(c.name);
  const std::map<std::string, std::string> savedEnv = h.env();
  std::optional<FakeServer> proxy;
  if (c.proxyUnused) proxy.emplace();
  std::optional<FakeServer> service;
  if (c.service) {
    service.emplace();
    c.service(service->routes());
  }

  const std::string configPath = h.home().path() + "/cw.json";
  std::map<std::string, std::string> vars{{"home", h.home().path()},
                                          {"config", configPath},
                                          {"emu", h.emu().url()},
                                          {"token_url", h.emu().tokenUrl()},
                                          {"metadata", h.emu().metadataHost()},
                                          {"bin", CW_BINARY}};
  if (proxy) vars["proxy"] = proxy->url();
  if (service) vars["service"] = service->url();
  for (const auto& [name, contents] : c.files) vars[name] = h.home().path() + "/" + name;
  for (const auto& [key, value] : values) vars[key] = value;

  const std::string config = c.config ? Fill(*c.config, vars) : "";
  if (c.config) h.home().Write("cw.json", config);
  if (!c.credentials.empty()) {
    h.env()["GOOGLE_APPLICATION_CREDENTIALS"] =
        h.home().Write("adc.json", Fill(c.credentials, vars));
  }
  for (const auto& [name, contents] : c.files) h.home().Write(name, Fill(contents, vars));
  for (const auto& [name, value] : c.env) h.env()[name] = Fill(value, vars);
  for (const std::string& connection : c.connections) {
    std::string error;
    EXPECT_TRUE(h.emu().AddConnection(connection, &error)) << error;
  }
  for (const emulator::Fault& fault : c.faults) h.emu().AddFault(fault);
  if (c.setUp) c.setUp(h);
  h.emu().ClearRequests();

  RunResult r;
  if (c.whileRunning) {
    auto child = h.Spawn(filled(c.args, vars));
    c.whileRunning(h, *child);
    r = h.Collect(*child);
  } else {
    r = h.Run(filled(c.args, vars));
  }
  h.env() = savedEnv;

  const std::string both = r.out + r.err;
  if (c.out) {
    EXPECT_EQ(r.out, Fill(*c.out, vars));
  }
  if (c.err) {
    std::string err = r.err;
    for (const auto& [before, after] : c.errMasks)
      err = MaskLibraryText(err, Fill(before, vars), Fill(after, vars));
    EXPECT_EQ(err, Fill(*c.err, vars));
  }
  if (!c.outEnds.empty()) {
    EXPECT_TRUE(r.out.ends_with(Fill(c.outEnds, vars))) << r.out;
  }
  if (!c.errEnds.empty()) {
    EXPECT_TRUE(r.err.ends_with(Fill(c.errEnds, vars))) << r.err;
  }
  for (const std::string& s : filled(c.outHas, vars)) {
    EXPECT_NE(r.out.find(s), std::string::npos) << s << "\n" << r.out;
  }
  for (const std::string& s : filled(c.errHas, vars)) {
    EXPECT_NE(r.err.find(s), std::string::npos) << s << "\n" << r.err;
  }
  EXPECT_EQ(r.status, c.status) << both;
  for (const std::string& s : filled(c.shown, vars)) {
    EXPECT_NE(both.find(s), std::string::npos) << s << "\n" << both;
  }
  for (const std::string& s : filled(c.hidden, vars)) {
    EXPECT_EQ(both.find(s), std::string::npos) << s << "\n" << both;
  }
  if (c.sent) {
    EXPECT_EQ(Sent(h.emu()), filled(*c.sent, vars));
  }
  if (c.sendsNothing) {
    EXPECT_EQ(Sent(h.emu()), std::vector<std::string>{});
  }
  if (c.api) expectRequests(h.emu(), *c.api);
  if (c.requests) {
    EXPECT_EQ(h.emu().requests().size(), *c.requests);
  }
  if (c.serviceRequests) {
    EXPECT_EQ(service ? service->requests().size() : 0u, *c.serviceRequests);
  }
  if (!c.bearer.empty()) ExpectBearerOnApiRequests(h.emu(), c.bearer);
  if (proxy) {
    EXPECT_TRUE(proxy->requests().empty()) << proxy->requests().front().target;
  }
  // No action writes the configuration file.
  if (c.config) {
    EXPECT_EQ(ReadWholeFile(configPath), config);
  }
  if (c.check) c.check(r, h);
  return r;
}

void RunCase(const CliCase& c, const std::function<void(CliHarness&)>& prepare) {
  CliHarness h;
  ASSERT_TRUE(h.emu().ok()) << h.emu().error();
  if (prepare) prepare(h);
  RunCase(h, c);
}

}  // namespace testing_support
