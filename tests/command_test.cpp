/*
 * Checks how commands sent through run_command, platform_popen and platform_system are handled
 * under test. Network and clock commands are expected to return 0. mount and umount keep a mount
 * table whose options platform_storage_mount_options reads back. Over-long and unknown commands
 * are refused, and harmless ones act on paths under test_board_path. reboot and halt end a forked
 * child with their own exit status. kill_by_cmdline finds a child by a pattern on its command
 * line.
 */
#include "core/proc.h"
#include "platform/platform.h"
#include "testutil.h"

#include <csignal>
#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

TEST(Commands, MachineChangingCommandsAreAnsweredNotRun)
{
    platform_init();
    EXPECT_EQ(run_command("ifconfig eth0 192.168.24.53 netmask 255.255.0.0"), 0);
    EXPECT_EQ(run_command("route add default gw 192.168.0.1"), 0);
    EXPECT_EQ(run_command("udhcpc -i eth0 -q"), 0);
    FILE *f = platform_popen("hwclock -w -f /dev/rtc1");
    ASSERT_TRUE(f);
    EXPECT_EQ(platform_pclose(f), 0);
}

TEST(Commands, MountAndUmountKeepTheBoardsMountTable)
{
    platform_init();
    // Neither the device nor the mount point exists yet: mount says so as the board's does.
    FILE *f = platform_popen("mount -o ro /dev/mmcblk9p1 /media/card 2>&1");
    ASSERT_TRUE(f);
    char line[256] = "";
    ASSERT_TRUE(fgets(line, sizeof line, f));
    // mount writes its error to stderr, so the 2>&1 in the command is what puts this line on the
    // pipe.
    EXPECT_STREQ(line, "mount: mounting /dev/mmcblk9p1 on /media/card failed: No such file or directory\n");
    EXPECT_NE(platform_pclose(f), 0);

    // The device file must exist under the board directory before mount will accept it.
    FILE *dev = fopen(test_board_path("/dev/mmcblk9p1").c_str(), "w");
    ASSERT_TRUE(dev);
    fclose(dev);
    ASSERT_EQ(run_command("mkdir -p /media/card"), 0);
    EXPECT_EQ(run_command("mount -o ro,usefree /dev/mmcblk9p1 /media/card"), 0);
    char opts[64];
    // A return of 1 means the path is mounted, and opts then holds its options; 0 means it is not
    // mounted.
    ASSERT_EQ(platform_storage_mount_options("/media/card", opts, sizeof opts), 1);
    EXPECT_STREQ(opts, "ro,usefree");
    EXPECT_NE(run_command("mount -o ro /dev/mmcblk9p1 /media/card"), 0) << "mounted twice";
    EXPECT_EQ(run_command("mount -o remount,rw /dev/mmcblk9p1 /media/card"), 0);
    platform_storage_mount_options("/media/card", opts, sizeof opts);
    // A remount replaces the options outright rather than adding to them: "rw", not
    // "ro,usefree,rw".
    EXPECT_STREQ(opts, "rw");
    // The one pipeline the storage code runs is answered from the table.
    EXPECT_EQ(run_command("mount | grep -q \"on /media/card\" && umount /media/card"), 0);
    EXPECT_EQ(platform_storage_mount_options("/media/card", opts, sizeof opts), 0);
    // Once the card is unmounted, grep finds nothing, so the && stops umount from running and the
    // whole pipeline fails.
    EXPECT_NE(run_command("mount | grep -q \"on /media/card\" && umount /media/card"), 0);
    EXPECT_NE(run_command("umount /media/card"), 0);
}

TEST(Commands, OverLongCommandsAreRefusedNotCut)
{
    // The command comes to 9 + 127 = 136 characters, enough to be refused whole.
    std::string path = "/media/" + std::string(120, 'x');
    EXPECT_EQ(run_command("mkdir -p %s", path.c_str()), -1);
    struct stat st;
    // If a truncated command had run, a directory named by a prefix of the path would now exist.
    EXPECT_NE(stat(test_board_path(path.substr(0, 90)).c_str(), &st), 0) << "the cut command ran";
}

TEST(Commands, HarmlessCommandsRunInsideTheBoardDirectory)
{
    EXPECT_EQ(run_command("mkdir -p /media/test/dir"), 0);
    struct stat st;
    EXPECT_EQ(stat(test_board_path("/media/test/dir").c_str(), &st), 0);
    // The command acts on the board directory's copy of the path, not the host's root.
    EXPECT_EQ(run_command("touch /rebooting"), 0);
    EXPECT_EQ(stat(test_board_path("/rebooting").c_str(), &st), 0);
    FILE *f = platform_popen("df -h /media");
    ASSERT_TRUE(f);
    char line[256] = "";
    EXPECT_TRUE(fgets(line, sizeof line, f));
    platform_pclose(f);
}

TEST(Commands, UnknownCommandsAreRefused)
{
    EXPECT_NE(run_command("wget http://192.168.0.1/"), 0);
}

// The stand-ins' console lines carry settings a client chose (a time server, a host name): a
// control or direction-changing character in one reaches the console escaped.
TEST(Commands, StandInLinesReachTheConsoleEscaped)
{
    std::string out = test_capture_fd(2, [] {
        platform_system("nosuchtool evil\x1b[2J\xe2\x80\xae" "x");
        if (FILE *f = platform_popen("ntpd -p ntp\x1b[2J.example\xe2\x81\xa6"))
            pclose(f);
    });
    EXPECT_NE(out.find("refused unknown command: nosuchtool evil\\x1b[2J\\xe2\\x80\\xaex\n"), std::string::npos) << out;
    EXPECT_NE(out.find("simulated: ntpd -p ntp\\x1b[2J.example\\xe2\\x81\\xa6\n"), std::string::npos) << out;
    // No raw escape byte may reach the console; only its escaped text may.
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
}

TEST(Commands, RebootAndHaltEndTheProcessWithTheirOwnStatus)
{
    // Each command runs in a forked child because it ends the process it runs in; the parent reads
    // the child's exit status.
    for (auto [cmd, want] : {std::pair{"reboot", (int)PLATFORM_EXIT_REBOOT}, std::pair{"halt", (int)PLATFORM_EXIT_HALT}}) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            run_command("%s", cmd);
            // This line is reached only if run_command returned, and then status 0 fails the
            // expectation.
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), want) << cmd;
    }
}

TEST(Processes, KillByCmdlineFindsAndSignalsAChildByItsName)
{
    char name[64];
    // The pid makes the name unique to this test run; execl passes it as argv[0], which is what
    // the pattern matches.
    snprintf(name, sizeof name, "k7160-test-sleeper-%d", (int)getpid());
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        execl("/bin/sleep", name, "30", (char *)nullptr);
        _exit(127);
    }
    char pattern[80];
    snprintf(pattern, sizeof pattern, "^%s", name);
    pid_t found = -1;
    // The loop waits at most 200 × 10 ms = 2 s for the child to exec.
    for (int i = 0; i < 200 && found < 0; i++) {   // until the exec has happened
        // Signal 0 only finds the process and returns its pid, without affecting it.
        found = kill_by_cmdline(pattern, 0);
        if (found < 0)
            usleep(10000);
    }
    EXPECT_EQ(found, child);
    EXPECT_EQ(kill_by_cmdline(pattern, SIGTERM), child);   // signals and reaps it
    // With the child reaped, its pid no longer exists, so kill with signal 0 fails.
    EXPECT_EQ(kill(child, 0), -1);
    EXPECT_EQ(kill_by_cmdline("no-such-process-name-xyz", 0), -1);
}
