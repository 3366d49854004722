/*
 * Checks the address rules used by probes: parsing, link-local and loopback classification, and
 * how an address is written for a resolve entry. It also checks reading a hosts table and matching
 * hosts against a no-proxy list. Each test walks a table of inputs and expected answers, streaming
 * the input when an expectation fails.
 */
#include "probe/addresses.hpp"

#include "probe/hostsfile.hpp"
#include "probe/proxy.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Link-local is checked for IPv4 and IPv6 addresses, bare or bracketed, and for IPv6 forms that
// embed an IPv4 address.
TEST(AddressesTest, LinkLocalRangesInEveryFormAreRecognised) {
  struct Case {
    std::string host;
    bool linkLocal;
  };
  for (const Case& c : std::vector<Case>{
           {"169.254.169.254", true},
           {"169.254.0.1", true},
           {"169.253.255.255", false},
           {"169.255.0.1", false},
           {"127.0.0.1", false},
           {"10.0.0.1", false},
           {"192.168.1.1", false},
           {"fe80::1", true},
           {"[fe80::1]", true},
           {"febf:ffff::1", true},
           {"fec0::1", false},
           {"::1", false},
           {"::ffff:169.254.169.254", true},
           {"[::ffff:169.254.1.1]", true},
           {"::169.254.1.1", true},
           {"::ffff:127.0.0.1", false},
           {"fd00::1", false},
       }) {
    const auto address = probe::ParseAddress(c.host);
    ASSERT_TRUE(address) << c.host;
    EXPECT_EQ(probe::IsLinkLocal(*address), c.linkLocal) << c.host;
  }
  // Host names, the empty string and a bracketed non-address must not parse, even a name that
  // starts with a link-local address.
  for (const std::string name : {"example.com", "169.254.169.254.example.com", "", "[example]"}) {
    EXPECT_FALSE(probe::ParseAddress(name)) << name;
  }
  // Every address in 127/8, the unspecified addresses and their mapped or compatible IPv6 forms
  // count as loopback-or-unspecified.
  for (const auto& [host, local] : std::vector<std::pair<std::string, bool>>{
           {"127.0.0.1", true},
           {"127.255.0.9", true},
           {"0.0.0.0", true},
           {"::1", true},
           {"::", true},
           {"::ffff:127.0.0.1", true},
           {"::ffff:0.0.0.0", true},
           {"::127.0.0.2", true},
           {"128.0.0.1", false},
           {"10.0.0.1", false},
           {"::2:7f00:1", false},
           {"fe80::1", false},
           {"2001:db8::127.0.0.1", false},
           {"::ffff:192.0.2.1", false},
       }) {
    // Each of these hosts must parse, since the result is dereferenced unchecked.
    EXPECT_EQ(probe::IsLoopbackOrUnspecified(*probe::ParseAddress(host)), local) << host;
  }
  // IPv6 keeps its brackets and IPv4 stays bare.
  EXPECT_EQ(probe::ResolveEntryText(*probe::ParseAddress("[::1]")), "[::1]");
  EXPECT_EQ(probe::ResolveEntryText(*probe::ParseAddress("192.0.2.7")), "192.0.2.7");
}

TEST(HostsFileTest, NamesMapToTheirAddressesInFileOrder) {
  // The table covers mixed-case names, a commented line, tabs and runs of spaces, a trailing
  // comment, a repeated address, an invalid address, an address with no name, and a last line
  // without a newline.
  const probe::HostTable table = probe::ParseHosts(
      "127.0.0.1 localhost\n"
      "# 10.0.0.1 commented.test\n"
      "192.0.2.1\tWeb.Test www.test   # a comment\n"
      "2001:db8::1 web.test\n"
      "192.0.2.1 web.test\n"
      "not-an-address bad.test\n"
      "192.0.2.9\n"
      "192.0.2.2 last.test");
  // Renders a name's addresses as entry text, or gives an empty list for an absent name.
  const auto at = [&](const std::string& name) {
    std::vector<std::string> out;
    const auto found = table.find(name);
    if (found != table.end()) {
      for (const auto& a : found->second) out.push_back(probe::ResolveEntryText(a));
    }
    return out;
  };
  EXPECT_EQ(at("web.test"), (std::vector<std::string>{"192.0.2.1", "[2001:db8::1]"}));
  EXPECT_EQ(at("www.test"), std::vector<std::string>{"192.0.2.1"});
  EXPECT_EQ(at("last.test"), std::vector<std::string>{"192.0.2.2"});
  // Commented lines and lines with an invalid address contribute no names.
  EXPECT_TRUE(at("commented.test").empty());
  EXPECT_TRUE(at("bad.test").empty());
  // Canonical names are lower-cased and lose a trailing dot.
  EXPECT_EQ(probe::CanonicalName("Web.TEST."), "web.test");
}

TEST(ProxyTest, NoProxyListsExemptNamesSuffixesAndRanges) {
  struct Case {
    std::string list;
    std::string host;
    bool exempt;
  };
  // Cases cover "*", a domain with or without a leading dot, text that only ends or starts with
  // the domain, comma or space separators, CIDR ranges, exact IPs and bracketed IPv6 hosts.
  for (const Case& c : std::vector<Case>{
           {"*", "anything.test", true},
           {"example.com", "example.com", true},
           {"example.com", "www.EXAMPLE.com", true},
           {".example.com", "www.example.com", true},
           {".example.com", "example.com", true},
           {"example.com", "badexample.com", false},
           {"example.com", "example.com.evil.test", false},
           {"a.test, b.test", "b.test", true},
           {"a.test b.test", "c.test", false},
           {"10.0.0.0/8", "10.1.2.3", true},
           {"10.0.0.0/8", "11.1.2.3", false},
           {"127.0.0.1", "127.0.0.1", true},
           {"127.0.0.1", "127.0.0.2", false},
           {"::1", "[::1]", true},
           {"fd00::/8", "[fd12::1]", true},
           {"", "example.com", false},
       }) {
    // Brackets around the list on failure show empty or padded lists.
    EXPECT_EQ(probe::NoProxyMatches(c.list, c.host), c.exempt) << "[" << c.list << "] " << c.host;
  }
}

}  // namespace
