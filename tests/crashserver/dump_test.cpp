#include <windows.h>

#include "gamesession.h"
#include "gtest/gtest.h"

using namespace crashtest;

TEST(Smoke, RegisterStringsDump) {
    Session s("--entries=2 --url=http://x/up --log=C:\\log.txt register strings dump");
    ASSERT_TRUE(s.serving);
    std::vector<std::string> report = s.Run();
    for (auto& l : report) printf("%s\n", l.c_str());
    auto dumps = s.recorder.Dumps();
    for (auto& d : dumps) printf("dump %ls url=%s log=%s entries=%u\n", d.path.c_str(), d.url.c_str(), d.log.c_str(), (unsigned)d.entries.size());
    for (auto& f : ListFiles(s.dumpDir)) printf("file %s\n", f.c_str());
}
