
namespace {

// ---- URL options and private connections ----

TEST_F(TLTPClientTest, UrlOptionsAreTakenAndBufferedReadersWithoutUpdatesGetAConnectionOfTheirOwn) {
    TLTPServer server("127.0.0.74");
    ASSERT_TRUE(server.Ok());
    server.AnswerLogon(3);
    server.ConfirmConnects(true);
    server.ReplyToWrites(true);
    // "buffered" adds 0x08, "writeack=FALSE" turns acknowledgement off,
    // "tcp" is consumed; other options stay in the item name.
    Client* c = Open("tltp://127.0.0.74/Item?buffered=true&writeack=FALSE&x=1&tcp=kqtl",
                     kKQTLModeAutomatic | kKQTLModeRead | kKQTLModeWrite);
    ASSERT_TRUE(Active(c));
    ASSERT_EQ(Write(c, 4), kS_OK);
    ASSERT_TRUE(Received(server, tltptest::kSetVal, 1));
    const auto connects = Of(server.Received(), tltptest::kConnectToItem);
    ASSERT_EQ(connects.size(), 1u);
    EXPECT_EQ(connects[0].name, "Item?x=1");
    EXPECT_EQ(connects[0].number, 0x0F);
    EXPECT_EQ(Of(server.Received(), tltptest::kSetVal)[0].name, "Item?x=1");
    EXPECT_FALSE(c->user.Saw("Write ack: 1"));
    EXPECT_EQ(Count(server.Received(), tltptest::kSetValWithReply), 0u);
    // A buffered reader without updates has a connection of its own; with
    // updates it shares the server's.
    EXPECT_EQ(KQTLTLTPConnectionCount(), 1);
    Client* own = Open("tltp://127.0.0.74/Other", kKQTLModeRead | 0x08);
    EXPECT_EQ(KQTLTLTPConnectionCount(), 2);
    Client* shared = Open("tltp://127.0.0.74/Other", kKQTLModeAutomatic | kKQTLModeRead | 0x08);
    EXPECT_EQ(KQTLTLTPConnectionCount(), 2);
    ASSERT_TRUE(Active(own));
    ASSERT_TRUE(Active(shared));
    EXPECT_EQ(server.Accepted(), 2);
    // A read while Connecting is not served: the server's answer to the
    // private reader's read comes as a value.
    ASSERT_TRUE(Until([&] { return server.ClientOpen(); }));
}

} // namespace
