/*
 * Covers printer selection in Registry, the address check in ValidateIP, and the helpers that
 * format a printer's host:port and escape a URL path segment. Selection goes by name first, with
 * no fallback once a name is given. Without a name it goes by purpose, then by the default flag,
 * then by the first enabled printer, and disabled entries are passed over at each of these steps.
 * Each table row pins one rule and its outcome.
 */
#include "printer/registry.h"

#include <gtest/gtest.h>

#include "printer/service.h"

namespace haldrix::printer {
namespace {

// Builds a printer entry with a fixed address and port, so only the name, the purpose and the two
// flags vary between cases.
config::PrinterConfig p(std::string name, std::string purpose, bool isDefault, bool enabled) {
  return {.Name = std::move(name),
          .IP = "10.0.0.1",
          .Port = 9100,
          .Purpose = std::move(purpose),
          .IsDefault = isDefault,
          .Enabled = enabled};
}

TEST(RegistryTest, Selection) {
  const struct {
    const char* what;
    std::vector<config::PrinterConfig> printers;
    const char* name;
    const char* purpose;
    std::string want;  // the chosen Name, or "error: ..."
  } cases[] = {
      {"empty", {}, "", "badge", "error: no printers configured"},
      {"disabled then enabled by name",
       {p("A", "x", false, false), p("A", "y", false, true)},
       "A",
       "",
       "A/y"},
      {"name is case-sensitive, no fallback",
       {p("A", "badge", true, true)},
       "a",
       "badge",
       "error: printer \"a\" not found or disabled"},
      {"name quoted",
       {p("A", "badge", true, true)},
       "Front \"Desk\"",
       "",
       "error: printer \"Front \\\"Desk\\\"\" not found or disabled"},
      {"purpose beats an earlier default",
       {p("D", "labels", true, true), p("B", "badge", false, true)},
       "",
       "badge",
       "B/badge"},
      {"default when no purpose matches",
       {p("A", "x", false, true), p("B", "x", true, false), p("C", "x", true, true)},
       "",
       "badge",
       "C/x"},
      {"first enabled when no default",
       {p("A", "x", false, false), p("B", "y", false, true)},
       "",
       "",
       "B/y"},
      {"all disabled", {p("A", "x", true, false)}, "", "", "error: no enabled printers available"},
  };
  for (const auto& c : cases) {
    const Registry r(c.printers);
    const auto got = r.Select(c.name, c.purpose);
    // A hit prints as "Name/Purpose", so rows that share a name, such as the two "A" entries, show
    // which entry was picked.
    EXPECT_EQ(got ? got->Name + "/" + got->Purpose : "error: " + got.error().Message(), c.want)
        << c.what;
  }
  // Update replaces the whole list and keeps the given order; it does not merge into the old list.
  Registry r({p("A", "x", false, true)});
  r.Update({p("B", "x", false, true), p("C", "x", false, true)});
  ASSERT_EQ(r.List().size(), 2u);
  EXPECT_EQ(r.List()[1].Name, "C");
}

TEST(ValidateIPTest, Table) {
  const struct {
    const char* in;
    const char* want;  // empty: accepted
  } cases[] = {
      {"192.168.1.20", ""},
      {"10.1.2.3", ""},
      {"172.31.255.1", ""},
      {"fd12::1", ""},
      {"FD00::20", ""},
      {"::ffff:10.0.0.5", ""},
      {"172.32.0.1",
       "public IP 172.32.0.1 is not a valid printer target — printers must be on the local "
       "network"},
      {"8.8.8.8",
       "public IP 8.8.8.8 is not a valid printer target — printers must be on the local network"},
      {"100.64.0.1",
       "public IP 100.64.0.1 is not a valid printer target — printers must be on the local "
       "network"},
      {"255.255.255.255",
       "public IP 255.255.255.255 is not a valid printer target — printers must be on the local "
       "network"},
      {"2001:db8::1",
       "public IP 2001:db8::1 is not a valid printer target — printers must be on the local "
       "network"},
      {"::ffff:8.8.8.8",
       "public IP ::ffff:8.8.8.8 is not a valid printer target — printers must be on the local "
       "network"},
      {"127.0.0.1", "loopback address 127.0.0.1 is not a valid printer target"},
      {"127.5.5.5", "loopback address 127.5.5.5 is not a valid printer target"},
      {"::1", "loopback address ::1 is not a valid printer target"},
      {"::ffff:127.0.0.1", "loopback address ::ffff:127.0.0.1 is not a valid printer target"},
      {"0.0.0.0", "unspecified address 0.0.0.0 is not a valid printer target"},
      {"::", "unspecified address :: is not a valid printer target"},
      {"169.254.1.1", "link-local address 169.254.1.1 is not a valid printer target"},
      {"fe80::1", "link-local address fe80::1 is not a valid printer target"},
      {"239.1.1.1", "multicast address 239.1.1.1 is not a valid printer target"},
      {"ff02::1", "multicast address ff02::1 is not a valid printer target"},
      {"printer.local", "invalid IP address: printer.local"},
      {"192.168.1.20:9100", "invalid IP address: 192.168.1.20:9100"},
      {"010.0.0.1", "invalid IP address: 010.0.0.1"},
      {"fe80::1%eth0", "invalid IP address: fe80::1%eth0"},
      {" 10.0.0.1", "invalid IP address:  10.0.0.1"},
      {"10.0.0", "invalid IP address: 10.0.0"},
      {"10.0.0.256", "invalid IP address: 10.0.0.256"},
      {"[fd00::1]", "invalid IP address: [fd00::1]"},
      {"", "invalid IP address: "},
  };
  for (const auto& c : cases) {
    const auto st = ValidateIP(c.in);
    EXPECT_EQ(st ? std::string() : st.error().Message(), c.want) << c.in;
  }
  // Anything after a zero byte makes the text invalid, never shorter.
  for (const std::string_view text :
       {std::string_view("fd12::1\0junk", 12), std::string_view("::1\0x", 5),
        std::string_view("10.0.0.1\0", 9)}) {
    const auto st = ValidateIP(text);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Message().starts_with("invalid IP address: ")) << st.error().Message();
  }
}

TEST(AddressTest, FormsAndEscaping) {
  EXPECT_EQ(PrinterAddress("192.168.1.20", 9100), "192.168.1.20:9100");
  // IPv6 hosts are bracketed so the colon before the port cannot be read as part of the address.
  EXPECT_EQ(PrinterAddress("fd00::20", 9100), "[fd00::20]:9100");
  EXPECT_EQ(escapePathSegment("b-1001"), "b-1001");
  // Slash, space, question mark, hash and percent are escaped. Non-ASCII text is escaped byte by
  // byte in UTF-8 with uppercase hex, so é becomes %C3%A9.
  EXPECT_EQ(escapePathSegment("a/b c?#%é"), "a%2Fb%20c%3F%23%25%C3%A9");
  // Sub-delimiters, colon, at-sign and the unreserved marks pass through unchanged.
  EXPECT_EQ(escapePathSegment("x;y,z$&+:=@~_.!*'()"), "x;y,z$&+:=@~_.!*'()");
}

}  // namespace
}  // namespace haldrix::printer
