/*
 * Table-driven checks of three URL helpers. check_endpoint is expected to accept https to any
 * host, and plain http only to loopback hosts when the loopback opt-in is passed; every other case
 * throws std::invalid_argument. percent_encode is expected to keep unreserved characters and
 * escape every other byte. url_origin is expected to reduce a URL to a lowercase scheme, host and
 * explicit port, and to throw for other schemes, user info, relative paths and empty input.
 */
#include "tovaline/http/endpoint.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

// One row: the URL, whether the loopback opt-in is passed, and whether check_endpoint must accept
// it.
struct EndpointCase {
    const char* url;
    bool allow_loopback;
    bool accepted;
    // With PrintTo, gtest names a failing row by its URL instead of dumping the struct's bytes.
    friend void PrintTo(const EndpointCase& c, std::ostream* out) { *out << c.url; }
};

class Endpoints : public ::testing::TestWithParam<EndpointCase> {};

TEST_P(Endpoints, OnlyHTTPSOrOptedInLoopback) {
    const auto& c = GetParam();
    if (c.accepted) {
        // Streaming the URL after the expectation puts it in the failure message.
        EXPECT_NO_THROW(tovaline::http::check_endpoint(c.url, c.allow_loopback, "base_url")) << c.url;
    } else {
        EXPECT_THROW(tovaline::http::check_endpoint(c.url, c.allow_loopback, "base_url"), std::invalid_argument)
            << c.url;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Endpoints,
    ::testing::Values(EndpointCase{"https://api.example.com/v1", false, true},
                      EndpointCase{"https://127.0.0.1:8443", false, true},
                      EndpointCase{"http://127.0.0.1:8080/v1", true, true},
                      EndpointCase{"http://127.1.2.3:80", true, true},
                      EndpointCase{"http://localhost:11434/v1", true, true},
                      EndpointCase{"http://[::1]:8080", true, true},
                      EndpointCase{"http://127.0.0.1:8080/v1", false, false},
                      EndpointCase{"http://api.example.com/v1", true, false},
                      EndpointCase{"http://127.0.0.1.evil.com/v1", true, false},
                      EndpointCase{"http://10.0.0.1/v1", true, false},
                      EndpointCase{"ftp://example.com", true, false},
                      EndpointCase{"https://user:pw@api.example.com", false, false},
                      EndpointCase{"api.example.com/v1", false, false},
                      EndpointCase{"", false, false}));

TEST(PercentEncode, KeepsUnreservedAndEncodesTheRest) {
    // Letters, digits and the four marks - . _ ~ pass through unchanged.
    EXPECT_EQ(tovaline::http::percent_encode("gemini-1.5_pro~x"), "gemini-1.5_pro~x");
    // Every other byte becomes %XX in upper-case hex, so the two UTF-8 bytes of é become %C3%A9.
    EXPECT_EQ(tovaline::http::percent_encode("a/b?c d:é"), "a%2Fb%3Fc%20d%3A%C3%A9");
}

}  // namespace

namespace {

// origin holds the exact string url_origin must return, or nullptr when it must throw instead.
struct OriginCase {
    const char* url;
    const char* origin;  // nullptr: refused
    friend void PrintTo(const OriginCase& c, std::ostream* out) { *out << c.url; }
};

class Origins : public ::testing::TestWithParam<OriginCase> {};

TEST_P(Origins, NormalisedSoEqualOriginsCompareEqual) {
    const auto& c = GetParam();
    if (c.origin != nullptr) {
        EXPECT_EQ(tovaline::http::url_origin(c.url, "url"), c.origin);
    } else {
        EXPECT_THROW(tovaline::http::url_origin(c.url, "url"), std::invalid_argument);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Origins,
    ::testing::Values(OriginCase{"http://127.0.0.1:8080/agent/", "http://127.0.0.1:8080"},
                      OriginCase{"HTTP://Agent.Example.COM/x", "http://agent.example.com:80"},
                      OriginCase{"https://agent.example.com", "https://agent.example.com:443"},
                      OriginCase{"https://agent.example.com:443/", "https://agent.example.com:443"},
                      OriginCase{"http://[::1]:9/", "http://[::1]:9"},
                      OriginCase{"ftp://agent.example.com/", nullptr},
                      OriginCase{"http://user@agent.example.com/", nullptr},
                      OriginCase{"/relative/path", nullptr}, OriginCase{"", nullptr}));

}  // namespace
