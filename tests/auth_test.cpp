#include "core/mtd.h"
#include "platform/platform.h"
#include "web/accesslog.h"
#include "web/auth.h"
#include "web/guard.h"
#include "web/httpd.h"
#include "testutil.h"
#include "web_client.h"

#include <cstdlib>
#include <gtest/gtest.h>

namespace {

class Auth : public ::testing::Test {
protected:
    void SetUp() override
    {
        platform_init();
        fake_settings_reset();
        auth_reset();
        guard_reset();
        ASSERT_EQ(httpd_start(0, nullptr), 0);
        port = httpd_port();
    }
    void TearDown() override
    {
        httpd_stop();
        param_access_install(nullptr);
    }
    WebReply get(const std::string &path, const std::vector<std::string> &h = {})
    {
        return web_request(port, "GET", path, h);
    }
    // A fresh challenge's header for `path`.
    std::string challenge(const std::string &path)
    {
        int saved = fake_guest_level;
        fake_guest_level = 0;
        WebReply r = get(path);
        fake_guest_level = saved;
        return r.header("www-authenticate");
    }
    std::string cookie_of(const WebReply &r)
    {
        std::string c = r.header("set-cookie");
        return c.substr(0, c.find(';'));
    }
    uint16_t port = 0;
};

} // namespace

TEST_F(Auth, ChallengeIsDigestWithRealmAndOpaque)
{
    fake_guest_level = 0;
    WebReply r = get("/Video[0].BitRate");
    EXPECT_EQ(r.status, 401);
    std::string c = r.header("www-authenticate");
    EXPECT_EQ(c.rfind("Digest ", 0), 0u);
    EXPECT_EQ(web_param(c, "realm"), "7160");
    EXPECT_EQ(web_param(c, "opaque"), AUTH_OPAQUE);
    EXPECT_EQ(c.find("stale"), std::string::npos);
    EXPECT_NE(r.body.find("Access denied"), std::string::npos);
    // Spelled as the RFCs spell it: ffmpeg answers no other spelling.
    EXPECT_NE(c.find(",algorithm=MD5"), std::string::npos) << c;
    EXPECT_EQ(c.find("md5"), std::string::npos) << c;
    // A stale challenge too.
    fake_guest_level = 0;
    std::string path = "/GuestPermission";
    r = get(path, {web_digest(c, "admin", "adminpw", path, std::string(40, 'a'))});
    EXPECT_NE(r.header("www-authenticate").find("stale=\"true\""), std::string::npos);
    EXPECT_NE(r.header("www-authenticate").find(",algorithm=MD5"), std::string::npos);
}

TEST_F(Auth, DigestAnswerNamingTheAlgorithmIsAccepted)
{
    fake_guest_level = 0;
    std::string path = "/GuestPermission";
    // As ffmpeg answers: the algorithm named, quoted, after the response.
    std::string answer = web_digest(challenge(path), "admin", "adminpw", path) + ", algorithm=\"MD5\"";
    WebReply r = get(path, {answer});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "5");
}

TEST_F(Auth, DigestUserGetsTheirLevel)
{
    fake_guest_level = 0;
    std::string path = "/GuestPermission";
    WebReply r = get(path, {web_digest(challenge(path), "admin", "adminpw", path)});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "5");
    // A level-1 user may not read an admin setting.
    r = get(path, {web_digest(challenge(path), "view", "viewpw", path)});
    EXPECT_EQ(r.status, 401);
    r = get(path, {web_digest(challenge(path), "admin", "wrong", path)});
    EXPECT_EQ(r.status, 401);
}

TEST_F(Auth, DigestForAnUnknownNameIsServedAsGuest)
{
    fake_guest_level = 1;
    std::string path = "/Video[0].BitRate";
    WebReply r = get(path, {web_digest(challenge(path), "nobody", "x", path)});
    EXPECT_EQ(r.status, 200);
    fake_guest_level = 0;
    r = get(path, {web_digest(challenge(path), "nobody", "x", path)});
    EXPECT_EQ(r.status, 401);
}

TEST_F(Auth, ForgedNonceGetsAStaleChallenge)
{
    std::string path = "/Video[0].BitRate";
    std::string c = challenge(path);
    std::string nonce = web_param(c, "nonce");
    nonce[0] = nonce[0] == 'a' ? 'b' : 'a';
    WebReply r = get(path, {web_digest(c, "admin", "adminpw", path, nonce)});
    EXPECT_EQ(r.status, 401);
    EXPECT_NE(r.header("www-authenticate").find("stale=\"true\""), std::string::npos);
}

TEST_F(Auth, LogoutRevokesTheNonceAndAFreshOneWorks)
{
    fake_guest_level = 1;
    // Nonces are bound to their path: one from another page draws a stale challenge, whose
    // nonce the browser then uses.
    std::string other = challenge("/GuestPermission");
    WebReply r = get("/logout.htm", {web_digest(other, "admin", "adminpw", "/logout.htm")});
    EXPECT_EQ(r.status, 401);
    std::string c = r.header("www-authenticate");
    EXPECT_NE(c.find("stale=\"true\""), std::string::npos);
    r = get("/logout.htm", {web_digest(c, "admin", "adminpw", "/logout.htm", "", 1)});
    EXPECT_EQ(r.status, 303);
    // The same nonce again: served as the guest, who may not read an admin setting.
    r = get("/GuestPermission", {web_digest(c, "admin", "adminpw", "/GuestPermission", "", 2)});
    EXPECT_EQ(r.status, 401);
    r = get("/Video[0].BitRate", {web_digest(c, "admin", "adminpw", "/Video[0].BitRate", "", 3)});
    EXPECT_EQ(r.status, 200);   // the guest may read this one
    std::string fresh = challenge("/GuestPermission");
    r = get("/GuestPermission", {web_digest(fresh, "admin", "adminpw", "/GuestPermission")});
    EXPECT_EQ(r.status, 200);
}

TEST_F(Auth, BasicNeedsAKnownUserAndTheExactPassword)
{
    fake_guest_level = 0;
    EXPECT_EQ(get("/GuestPermission", {web_basic("admin", "adminpw")}).status, 200);
    EXPECT_EQ(get("/GuestPermission", {web_basic("admin", "ADMINPW")}).status, 401);
    EXPECT_EQ(get("/GuestPermission", {web_basic("admin", "adminpw2")}).status, 401);
    EXPECT_EQ(get("/Video[0].BitRate", {web_basic("stranger", "x")}).status, 401);
    EXPECT_EQ(get("/Video[0].BitRate", {web_basic("view", "viewpw")}).status, 200);
}

TEST_F(Auth, BasicComparesTheWholeDecodedCredential)
{
    fake_guest_level = 0;
    auto raw = [](const std::string &plain) {
        char out[256];
        av_base64_encode(out, sizeof out, reinterpret_cast<const uint8_t *>(plain.data()), (int)plain.size());
        return std::string("Authorization: Basic ") + out;
    };
    EXPECT_EQ(get("/GuestPermission", {raw(std::string("admin:adminpw", 13))}).status, 200);
    EXPECT_EQ(get("/GuestPermission", {raw(std::string("admin:adminpw\0junk", 18))}).status, 401);
    EXPECT_EQ(get("/GuestPermission", {raw(std::string("admin:adminpw\0", 14))}).status, 401);
    EXPECT_EQ(get("/GuestPermission", {raw(std::string("admin\0x:adminpw", 15))}).status, 401);
    EXPECT_EQ(get("/GuestPermission", {raw("admin:adminp")}).status, 401);
    EXPECT_EQ(get("/GuestPermission", {raw("admin")}).status, 401);   // no colon: the guest
    // The scheme name is matched without case, as clients may send it.
    EXPECT_EQ(get("/GuestPermission", {"Authorization: basic YWRtaW46YWRtaW5wdw=="}).status, 200);
}

TEST_F(Auth, LoginCookieIsStrictAndHttpOnly)
{
    WebReply r = get("/login.htm?a=cookie", {web_basic("admin", "adminpw")});
    ASSERT_EQ(r.status, 200);
    std::string c = r.header("set-cookie");
    EXPECT_EQ(c.rfind("Token=", 0), 0u);
    EXPECT_NE(c.find("; SameSite=Strict"), std::string::npos) << c;
    EXPECT_NE(c.find("; HttpOnly"), std::string::npos) << c;
    // The browser sends back the token alone, which is recognised.
    fake_guest_level = 0;
    EXPECT_EQ(get("/GuestPermission", {"Cookie: " + cookie_of(r)}).status, 200);
}

TEST_F(Auth, CookieLoginFlow)
{
    fake_guest_level = 0;
    auto admin = web_basic("admin", "adminpw");
    WebReply r = get("/login.htm?redirect=/setup.htm", {admin});
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(r.header("location"), "/login.htm?a=verify&redirect=/setup.htm");
    r = get("/login.htm?a=verify&redirect=/setup.htm");
    EXPECT_EQ(r.header("location"), "/login.htm?a=cookie&redirect=/setup.htm");
    r = get("/login.htm?a=cookie&redirect=/setup.htm", {admin});
    EXPECT_EQ(r.status, 200);
    std::string cookie = cookie_of(r);
    ASSERT_EQ(cookie.size(), 6u + 16u);
    EXPECT_EQ(cookie.substr(0, 6), "Token=");
    EXPECT_EQ(cookie.find_first_not_of("0123456789abcdef", 6), std::string::npos);
    EXPECT_NE(r.body.find("url=/setup.htm"), std::string::npos);

    EXPECT_EQ(get("/GuestPermission", {"Cookie: " + cookie}).status, 200);
    // A second cookie after the token: no cookie at all.
    EXPECT_EQ(get("/GuestPermission", {"Cookie: " + cookie + "; lang=en"}).status, 401);
    std::string upper = cookie;
    for (size_t i = 6; i < upper.size(); i++)
        upper[i] = (char)toupper((unsigned char)upper[i]);
    if (upper != cookie) {
        EXPECT_EQ(get("/GuestPermission", {"Cookie: " + upper}).status, 401);
    }

    // Logout ends the session; a login then asks for credentials once more before it holds.
    EXPECT_EQ(get("/logout.htm", {"Cookie: " + cookie}).status, 303);
    EXPECT_EQ(get("/GuestPermission", {"Cookie: " + cookie}).status, 401);
    EXPECT_EQ(get("/login.htm", {"Cookie: " + cookie, admin}).status, 401);
    EXPECT_EQ(session_slot(0)->state, SESSION_PENDING);
    EXPECT_EQ(get("/login.htm", {"Cookie: " + cookie, admin}).status, 303);
    EXPECT_EQ(get("/GuestPermission", {"Cookie: " + cookie}).status, 200);
}

TEST_F(Auth, CookieLoginWithoutCredentialsIsChallenged)
{
    fake_guest_level = 0;
    EXPECT_EQ(get("/login.htm?a=cookie").status, 401);
    EXPECT_EQ(get("/login.htm?a=other&redirect=/x.htm").header("location"), "/x.htm");
}

TEST_F(Auth, EleventhLoginTakesSlotOne)
{
    auto admin = web_basic("admin", "adminpw");
    std::string last;
    for (int i = 0; i < 11; i++)
        last = cookie_of(get("/login.htm?a=cookie", {admin}));
    EXPECT_EQ(std::string("Token=") + session_slot(1)->token, last);
    EXPECT_NE(std::string("Token=") + session_slot(0)->token, last);
}

TEST_F(Auth, UnknownCookieGetsAFreshSessionAtLogin)
{
    auto admin = web_basic("admin", "adminpw");
    WebReply r = get("/login.htm", {admin, "Cookie: Token=0123456789abcdef"});
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(cookie_of(r), "Token=0123456789abcdef");
}

TEST_F(Auth, LoginIsRecordedInTheAccessLog)
{
    ASSERT_EQ(mtd_open(), 0);
    mtd_erase_block(ACCESS_LOG_OFFSET, 2 * ACCESS_LOG_PAGE_SIZE);
    access_log_scan();
    get("/login.htm", {web_basic("cfg", "cfgpw"), "Cookie: Token=0123456789abcdef"});
    WebReply r = get("/log.txt");
    EXPECT_NE(r.body.find("cfg                 LOGIN"), std::string::npos) << r.body;
}

// Anyone may ask for the logout page: only a logout that ends a login goes to flash.
TEST_F(Auth, OnlyALogoutThatEndsALoginIsRecorded)
{
    ASSERT_EQ(mtd_open(), 0);
    mtd_erase_block(ACCESS_LOG_OFFSET, 2 * ACCESS_LOG_PAGE_SIZE);
    access_log_scan();
    for (int i = 0; i < 50; i++)
        EXPECT_EQ(get("/logout.htm").status, 303);
    EXPECT_EQ(access_log_current_index(), 0);
    std::string cookie = cookie_of(get("/login.htm?a=cookie", {web_basic("cfg", "cfgpw")}));
    EXPECT_EQ(access_log_current_index(), 1);   // the session's login
    EXPECT_EQ(get("/logout.htm", {"Cookie: " + cookie}).status, 303);
    EXPECT_EQ(get("/logout.htm", {"Cookie: " + cookie}).status, 303);   // already ended
    EXPECT_EQ(access_log_current_index(), 2);
    std::string log = get("/log.txt").body;
    EXPECT_EQ(log.find("cfg                 LOGOUT\n"), 25u) << log;
    EXPECT_NE(log.find("cfg                 LOGIN\n"), std::string::npos) << log;
}

// A login is recorded when it starts and a logout when it ends, whatever the client asks for in
// between; a user asking for the pages over and over is held to a few records a minute.
TEST_F(Auth, LoginsAndLogoutsAreRecordedWhenTheyStartAndEnd)
{
    ASSERT_EQ(mtd_open(), 0);
    mtd_erase_block(ACCESS_LOG_OFFSET, 2 * ACCESS_LOG_PAGE_SIZE);
    access_log_scan();
    auto cfg = web_basic("cfg", "cfgpw");
    std::string cookie = "Cookie: " + cookie_of(get("/login.htm?a=cookie", {cfg}));
    EXPECT_EQ(access_log_current_index(), 1);
    EXPECT_EQ(get("/login.htm", {cookie, cfg}).status, 303);   // logged in already
    EXPECT_EQ(get("/login.htm?a=cookie", {cookie, cfg}).status, 200);   // a new cookie, the same login
    EXPECT_EQ(access_log_current_index(), 1);
    EXPECT_EQ(get("/logout.htm", {cookie, cfg}).status, 303);
    EXPECT_EQ(access_log_current_index(), 2);
    EXPECT_EQ(get("/login.htm", {cookie, cfg}).status, 401);   // asks for credentials once more
    EXPECT_EQ(get("/logout.htm", {cookie, cfg}).status, 303);   // nothing to end
    EXPECT_EQ(access_log_current_index(), 2);

    // With no cookie the credentials are all there is: each visit counts, its repeats held back.
    auto view = web_basic("view", "viewpw");
    for (int i = 0; i < 100; i++) {
        EXPECT_EQ(get("/login.htm", {view}).status, 303);
        EXPECT_EQ(get("/logout.htm", {view}).status, 303);
    }
    EXPECT_EQ(access_log_current_index(), 4);
    guard_access_log_flush();
    std::string log = get("/log.txt", {web_basic("admin", "adminpw")}).body;
    EXPECT_EQ(test_count(log, "cfg                 LOGIN"), 1u) << log;
    EXPECT_EQ(test_count(log, "cfg                 LOGOUT"), 1u) << log;
    EXPECT_EQ(test_count(log, "view                LOGIN (99 repeats held back)\n"), 1u) << log;
    EXPECT_EQ(test_count(log, "view                LOGOUT (99 repeats held back)\n"), 1u) << log;
    EXPECT_EQ(test_count(log, "view                LOG"), 4u) << log;
}

TEST_F(Auth, CookieFromAnotherAddressIsNotRecognised)
{
    fake_guest_level = 0;
    auto admin = web_basic("admin", "adminpw");
    std::string cookie = cookie_of(get("/login.htm?a=cookie", {admin}));
    ASSERT_EQ(cookie.size(), 22u);
    EXPECT_EQ(get("/GuestPermission", {"Cookie: " + cookie}).status, 200);
    WebReply r = web_request(port, "GET", "/GuestPermission", {"Cookie: " + cookie}, "", "127.0.0.2");
    EXPECT_EQ(r.status, 401);
    // Its next login there makes a session of its own.
    r = web_request(port, "GET", "/login.htm", {"Cookie: " + cookie, admin}, "", "127.0.0.2");
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(cookie_of(r), cookie);
    EXPECT_EQ(session_slot(1)->addr, inet_addr("127.0.0.2"));
}
