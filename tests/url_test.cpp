// The URL parser on the URL Standard's examples and on each of its rules; a wider sweep
// against the reference implementation runs as the url_diff test.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "url.hpp"

namespace vorlix {
namespace {

struct Case {
    std::string input;
    std::string expected;  // the href, or "!" and the failure's text
};

void expect_cases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        const auto parsed = url::parse(c.input);
        const std::string got = parsed ? parsed->href() : "!" + parsed.error().message();
        EXPECT_EQ(got, c.expected) << "input: " << c.input;
    }
}

TEST(Url, StandardExamples) {
    expect_cases({
        {"https:example.org", "https://example.org/"},
        {"https://////example.com///", "https://example.com///"},
        {"https://example.com/././foo", "https://example.com/foo"},
        {"hello:world", "hello:world"},
        {"file:///C|/demo", "file:///C:/demo"},
        {"file://loc%61lhost/", "file:///"},
        {"https://user:password@example.org/", "https://user:password@example.org/"},
        {"https://example.org/foo bar", "https://example.org/foo%20bar"},
        {"https://EXAMPLE.com/../x", "https://example.com/x"},
        {"https://ex ample.org/", "!invalid domain character"},
        {"example", "!relative URL without a base"},
        {"https://example.com:demo", "!invalid port number"},
        {"http://[www.example.com]/", "!invalid IPv6 address"},
        {"https://example.org//", "https://example.org//"},
        {"https://example.com/[]?[]#[]", "https://example.com/[]?[]#[]"},
        {"https://example/%?%#%", "https://example/%?%#%"},
        {"https://example/%25?%25#%25", "https://example/%25?%25#%25"},
    });
}

TEST(Url, SchemesAndAuthority) {
    expect_cases({
        {"HTTPS://Example.COM", "https://example.com/"},  // host only: the path becomes "/"
        {"HtTp://example.com?q", "http://example.com/?q"},
        {"http:example.com/a", "http://example.com/a"},
        {"http:\\\\example.com\\a\\b", "http://example.com/a/b"},
        {"foo:\\\\example.com\\a", "foo:\\\\example.com\\a"},  // backslashes mean nothing here
        {"web+demo://Host:99/p?q#f", "web+demo://Host:99/p?q#f"},
        {"foo://", "foo://"},
        {"foo:/.//p", "foo:/.//p"},
        {"foo:/a/..//p", "foo:/.//p"},
        {"mailto:Someone@Example.com", "mailto:Someone@Example.com"},
        {"data:text/plain,a b ?c", "data:text/plain,a b%20?c"},
        {"javascript:a b #c", "javascript:a b%20#c"},
        {"1http://example.com/", "!relative URL without a base"},
        {"//example.com/", "!relative URL without a base"},
        {"", "!relative URL without a base"},
        {"http://u:p:q@example.com/", "http://u:p%3Aq@example.com/"},
        {"http://a@b@example.com/", "http://a%40b@example.com/"},
        {"http://:@example.com/", "http://example.com/"},
        {"http://us er:p[w]@example.com/", "http://us%20er:p%5Bw%5D@example.com/"},
        {"http://user@/", "!empty host"},
        {"http://", "!empty host"},
        {"http://:80/", "!empty host"},
        {"http://example.com:80/", "http://example.com/"},
        {"https://example.com:443/", "https://example.com/"},
        {"ws://example.com:443/", "ws://example.com:443/"},
        {"ftp://example.com:21/", "ftp://example.com/"},
        {"http://example.com:0080/", "http://example.com/"},
        {"http://example.com:/", "http://example.com/"},
        {"http://example.com:65535/", "http://example.com:65535/"},
        {"http://example.com:65536/", "!invalid port number"},
        {"http://example.com:99999999999999999999/", "!invalid port number"},
        {"http://example.com:8a/", "!invalid port number"},
        {"foo://example.com:65536/", "!invalid port number"},
    });
}

TEST(Url, Hosts) {
    expect_cases({
        {"http://EXAMPLE.COM/", "http://example.com/"},
        {"http://example%2Ecom/", "http://example.com/"},
        {"http://faß.example/", "http://xn--fa-hia.example/"},
        {"http://münchen.de/", "http://xn--mnchen-3ya.de/"},
        {"http://例え.テスト/", "http://xn--r8jz45g.xn--zckzah/"},
        {"http://☃.net/", "http://xn--n3h.net/"},
        {"http://XN--N3H.net/", "http://xn--n3h.net/"},
        {"http://ﬁ.example/", "http://fi.example/"},
        {"http://ａｂｃ．example。com/", "http://abc.example.com/"},
        {"http://a\u00ADb.example/", "http://ab.example/"},
        {"http://%C3%A9.example/", "http://xn--9ca.example/"},
        {"http://-a-.example/", "http://-a-.example/"},  // no hyphen rules
        {"http://a..b/", "http://a..b/"},              // nor DNS lengths
        {"http://" + std::string(70, 'a') + ".com/", "http://" + std::string(70, 'a') + ".com/"},
        {"http://example.com./", "http://example.com./"},
        {"http://%C2%AD/", "!empty host"},
        {"http://example^example/", "!invalid domain character"},
        {"http://exa%25mple/", "!invalid domain character"},
        {"http://a<b/", "!invalid domain character"},
        {"http://％41.com/", "!invalid domain character"},
        {"http://%FF.com/", "!invalid international domain name"},
        {"http://xn--/", "!invalid international domain name"},
        {"http://xn--abc-/", "!invalid international domain name"},  // stands for plain "abc"
        {"http://xn--ü.com/", "!invalid international domain name"},
        {"http://xn--xn--a-fsa.com/", "!invalid international domain name"},  // stands for "xn--aé"
        {"http://\u0301a.com/", "!invalid international domain name"},
        {"http://a\u200Db.com/", "!invalid international domain name"},
        {"http://\u0915\u094D\u200D.com/", "http://xn--11b6iy14e.com/"},  // a joiner after a virama
        {"http://\u05D0\u05D1.1a/", "!invalid international domain name"},  // right-to-left rules
        {"http://\u05D0\u05D1.com/", "http://xn--4dbc.com/"},
        {"foo://ex ample/", "!invalid domain character"},
        {"foo://EX%41mple.ü/", "foo://EX%41mple.%C3%BC/"},
    });
}

TEST(Url, Ipv4) {
    expect_cases({
        {"http://0/", "http://0.0.0.0/"},
        {"http://%30/", "http://0.0.0.0/"},
        {"http://0x/", "http://0.0.0.0/"},
        {"http://0xffffffff/", "http://255.255.255.255/"},
        {"http://0x7f.1/", "http://127.0.0.1/"},
        {"http://0300.0250.0.1/", "http://192.168.0.1/"},
        {"http://3232235521/", "http://192.168.0.1/"},
        {"http://192.168.1/", "http://192.168.0.1/"},
        {"http://10.0x10.0300.1./", "http://10.16.192.1/"},
        {"http://127.1/", "http://127.0.0.1/"},
        {"http://0x100000000/", "!invalid IPv4 address"},
        {"http://4294967296/", "!invalid IPv4 address"},
        {"http://256.0.0.1/", "!invalid IPv4 address"},
        {"http://1.2.3.256/", "!invalid IPv4 address"},
        {"http://1.2.3.4.5/", "!invalid IPv4 address"},
        {"http://09/", "!invalid IPv4 address"},
        {"http://0x1g/", "http://0x1g/"},  // not a number, so a domain
        {"http://0x1g.0/", "!invalid IPv4 address"},  // ends in a number, so all must be
        {"http://example.255/", "!invalid IPv4 address"},
        {"http://1.2.3.09/", "!invalid IPv4 address"},
        {"http://1..2/", "!invalid IPv4 address"},
        {"http://%EF%BC%91.2.3.4/", "http://1.2.3.4/"},  // a full-width digit first maps to "1"
        {"foo://0x7f.1/", "foo://0x7f.1/"},            // opaque hosts are left alone
    });
}

TEST(Url, Ipv6) {
    expect_cases({
        {"http://[0:0::1]/", "http://[::1]/"},
        {"http://[2001:db8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/"},
        {"http://[2001:0db8:0:0:0:0:2:1]/", "http://[2001:db8::2:1]/"},
        {"http://[0:0:0:0:0:0:0:0]/", "http://[::]/"},
        {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},  // the longer run
        {"http://[1:0:0:2:0:0:3:4]/", "http://[1::2:0:0:3:4]/"},  // the first of equal runs
        {"http://[1:0:1:1:1:1:1:1]/", "http://[1:0:1:1:1:1:1:1]/"},  // a single zero stays
        {"http://[::ffff:192.0.2.1]/", "http://[::ffff:c000:201]/"},
        {"http://[ABCD::]:8080/", "http://[abcd::]:8080/"},
        {"foo://[::1]/", "foo://[::1]/"},
        {"http://[0:0::1%5D/", "!invalid IPv6 address"},
        {"http://[0:0::%31]/", "!invalid IPv6 address"},
        {"http://[::1/", "!invalid IPv6 address"},
        {"http://[]/", "!invalid IPv6 address"},
        {"http://[1:2:3:4:5:6:7:8:9]/", "!invalid IPv6 address"},
        {"http://[1:2:3:4:5:6:7]/", "!invalid IPv6 address"},
        {"http://[1::2::3]/", "!invalid IPv6 address"},
        {"http://[:1]/", "!invalid IPv6 address"},
        {"http://[1:]/", "!invalid IPv6 address"},
        {"http://[12345::]/", "!invalid IPv6 address"},
        {"http://[::1.2.3]/", "!invalid IPv6 address"},
        {"http://[::01.2.3.4]/", "!invalid IPv6 address"},
        {"http://[::256.2.3.4]/", "!invalid IPv6 address"},
        {"http://[1:2:3:4:5:6:7:1.2.3.4]/", "!invalid IPv6 address"},
        {"http://[::1]x/", "!invalid IPv6 address"},
    });
}

TEST(Url, PathsQueriesAndFragments) {
    expect_cases({
        {"http://h/a/./b/../c", "http://h/a/c"},
        {"http://h/a/%2e/b/%2E%2e/c/.%2E", "http://h/a/"},
        {"http://h/a/..", "http://h/"},
        {"http://h/../../x", "http://h/x"},
        {"http://h/a/.?q", "http://h/a/?q"},
        {"http://h/a\\b\\..\\c", "http://h/a/c"},
        {"foo://h/a\\b/../c", "foo://h/c"},
        {"http://h/ \"<>`{}^|'#", "http://h/%20%22%3C%3E%60%7B%7D%5E|'#"},
        {"http://h/ü?ü#ü", "http://h/%C3%BC?%C3%BC#%C3%BC"},
        {"http://h/%zz%41", "http://h/%zz%41"},
        {"http://h/?a b\"<>'`{}", "http://h/?a%20b%22%3C%3E%27`{}"},
        {"foo://h/?a b\"<>'", "foo://h/?a%20b%22%3C%3E'"},  // only special queries encode '
        {"http://h/#a b\"<>`'{}", "http://h/#a%20b%22%3C%3E%60'{}"},
        {"http://h/\x01\x7F?\x01#\x01" "x", "http://h/%01%7F?%01#%01x"},
        {"foo:a\x01" "b", "foo:a%01b"},
        {"foo:a b#c", "foo:a b#c"},
        {"foo:a ?b", "foo:a%20?b"},
        {"file:///C:/a/../../b", "file:///C:/b"},
        {"file:c|/a", "file:///c:/a"},
        {"file://host/C|/a", "file://host/C:/a"},
        {"file://LOCALHOST/x", "file:///x"},
        {"file://a b/", "!invalid domain character"},
        {"file:\\\\server\\share", "file://server/share"},
    });
}

TEST(Url, WhitespaceAndControls) {
    expect_cases({
        {"  https://example.com/  ", "https://example.com/"},
        {std::string("\x00\x1F https://example.com/\x01 ", 26), "https://example.com/"},
        {"ht\ttp://exa\nmple.com/a\rb", "http://example.com/ab"},
        {"https://example.com/ a b ", "https://example.com/%20a%20b"},
        {"\n\t\r", "!relative URL without a base"},
    });
}

TEST(Url, KeepsTheScheme) {
    const auto parsed = url::parse("HTTPS://example.com");
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(parsed->scheme, "https");
    const auto mail = url::parse("MailTo:x@example.com");
    ASSERT_TRUE(mail) << mail.error().message();
    EXPECT_EQ(mail->scheme, "mailto");
}

}  // namespace
}  // namespace vorlix
