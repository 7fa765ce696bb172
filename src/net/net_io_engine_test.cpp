#include "net/net_io_engine.h"

#include <gtest/gtest.h>

#include "net/net_conn_mgr.h"

namespace zel_ru2d {
namespace zelNetMod {
namespace {

class FakeConn : public IConn {
public:
    void onRecv() override {}
    void onError() override {}
    void onSend() override {}
    bool isActive() override { return active; }
    bool active = true;
};

TEST(InterestSets, AddClearAndRemoveFollowTheFlags) {
    NetIoEngine* e = NetIoEngine::Instance();
    FakeConn a, b;
    const int fd = 7;
    e->setEvent(&a, fd, NET_EV_READ | NET_EV_WRITE, true);
    EXPECT_TRUE(e->hasReadInterest(fd));
    EXPECT_TRUE(e->hasWriteInterest(fd));
    EXPECT_EQ(e->connOf(fd), &a);

    // Clearing write leaves read interest and the owner.
    e->setEvent(&a, fd, NET_EV_WRITE, false);
    EXPECT_TRUE(e->hasReadInterest(fd));
    EXPECT_FALSE(e->hasWriteInterest(fd));
    EXPECT_EQ(e->connOf(fd), &a);

    // A second owner for a watched descriptor does not replace the first.
    e->setEvent(&b, fd, NET_EV_WRITE, true);
    EXPECT_EQ(e->connOf(fd), &a);

    // Remove drops everything, whatever `add` says.
    e->setEvent(&a, fd, NET_EV_REMOVE, true);
    EXPECT_FALSE(e->hasReadInterest(fd));
    EXPECT_FALSE(e->hasWriteInterest(fd));
    EXPECT_EQ(e->connOf(fd), nullptr);

    // An inactive connection, or a descriptor select cannot hold, is not added.
    a.active = false;
    e->setEvent(&a, fd, NET_EV_READ, true);
    EXPECT_FALSE(e->hasReadInterest(fd));
    b.active = true;
    e->setEvent(&b, FD_SETSIZE, NET_EV_READ, true);
    EXPECT_FALSE(e->hasReadInterest(FD_SETSIZE));
    EXPECT_EQ(e->connOf(FD_SETSIZE), nullptr);
    NetIoEngine::Release();
}

TEST(ConnTable, DeferredRemovalOfAnUnknownIdIsHarmless) {
    NetConnMgr* m = NetConnMgr::Instance();
    m->delayRemove(4242);
    m->checkDelayRemove();
    EXPECT_EQ(m->size(), 0u);
    EXPECT_EQ(m->close(4242), -1);
    EXPECT_EQ(m->connect(4242, 0, 0), -1);
    NetConnMgr::Release();
}

}  // namespace
}  // namespace zelNetMod
}  // namespace zel_ru2d
