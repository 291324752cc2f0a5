// The block transfer against a scripted target on an in-memory port: what goes on the wire,
// and how each way a transfer can end is told to its owner. The Windows job's test and the
// command-line flasher's tests run the same code against the virtual target on a real line.
#include "brennix/download/block_transfer.h"

#include <deque>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "brennix/download/block.h"
#include "brennix/download/download_errors.h"
#include "brennix/download/tests/scripted_port.h"

#include <gtest/gtest.h>

namespace {

using dlcore::CBlockTransfer;
using dlcore::test::CScriptedPort;
using dlcore::TransferEnd;

std::vector<uint8_t> Image(size_t size) {
  std::vector<uint8_t> image(size);
  std::iota(image.begin(), image.end(), uint8_t(7));
  return image;
}

const std::string kAck(1, char(dlcore::BT_ACK));
const std::string kNak(1, char(dlcore::BT_NAK));
const std::string kCan(1, char(dlcore::BT_CAN));

// ACKs every block and the EOT, then says `line`.
std::function<std::string(const std::vector<uint8_t>&)> Accepting(const std::string& line) {
  return [line](const std::vector<uint8_t>& w) {
    if (w.size() == 1 && w[0] == dlcore::BT_EOT) return kAck + line;
    return kAck;
  };
}

struct CRunSeen {
  TransferEnd end;
  int bytesReported = 0;
};

CRunSeen RunTransfer(CBlockTransfer& transfer, CScriptedPort& port, const std::vector<uint8_t>& image) {
  CRunSeen run{};
  run.end = transfer.Run(port, image.data(), int(image.size()),
                         [&run](int bytes) { run.bytesReported += bytes; });
  return run;
}

TEST(BlockTransfer, SendsFramedBlocksThenEotAndReadsTheResultLine) {
  CScriptedPort port;
  port.Queue("boot 1.2\r\n");  // boot messages before the choice are passed over
  port.Queue("C");
  port.target = Accepting("Flash success\r");
  CBlockTransfer transfer;
  const std::vector<uint8_t> image = Image(300);
  const CRunSeen run = RunTransfer(transfer, port, image);

  EXPECT_EQ(run.end, TransferEnd::Finished);
  EXPECT_EQ(run.bytesReported, 300);
  EXPECT_EQ(transfer.TargetText(), "Flash success");
  EXPECT_EQ(transfer.BlockSize(), 128);
  EXPECT_EQ(transfer.Retries(), 0);
  ASSERT_EQ(port.writes.size(), 4u);  // three blocks, EOT
  for (int k = 1; k <= 3; ++k) {
    uint8_t frame[dlcore::kMaxFramedBlock];
    const size_t at = size_t(k - 1) * 128;
    const size_t n = std::min<size_t>(128, image.size() - at);
    const size_t length = dlcore::BuildSerialBlock(uint8_t(k), image.data() + at, n, 128, frame);
    EXPECT_EQ(port.writes[k - 1], std::vector<uint8_t>(frame, frame + length)) << "block " << k;
  }
  EXPECT_EQ(port.writes[3], std::vector<uint8_t>{dlcore::BT_EOT});
  EXPECT_TRUE(port.rx.empty());
}

TEST(BlockTransfer, EachWayATransferEndsReachesTheOwnerAsItsErrorCode) {
  struct Case {
    const char* name;
    std::function<std::string(const std::vector<uint8_t>&)> target;
    TransferEnd end;
    int errorCode;
    const char* targetText;
  };
  int writes = 0;
  const Case cases[] = {
      // A NAK and a stray byte are each answered by sending the block again.
      {"refused twice, then taken",
       [&writes](const std::vector<uint8_t>& w) {
         ++writes;
         if (writes == 1) return kNak;
         if (writes == 2) return std::string("?");
         return Accepting("Verify success\r")(w);
       },
       TransferEnd::Finished, DJE_NONE, "Verify success"},
      {"cancelled with its reason",
       [](const std::vector<uint8_t>& w) { return w[1] == 2 ? kCan + "Erase failed\r" : kAck; },
       TransferEnd::Cancelled, DJE_TARGET, "Erase failed"},
      {"cancelled without a line", [](const std::vector<uint8_t>&) { return kCan; },
       TransferEnd::Cancelled, DJE_DOWNLOAD, ""},
      {"never acknowledged", [](const std::vector<uint8_t>&) { return kNak; },
       TransferEnd::Failed, DJE_DOWNLOAD, ""},
      {"EOT never acknowledged",
       [](const std::vector<uint8_t>& w) { return w.size() == 1 ? kNak : kAck; },
       TransferEnd::Failed, DJE_DOWNLOAD, ""},
      {"no result line", Accepting(""), TransferEnd::Failed, DJE_DOWNLOAD, ""},
      {"a refusing result line is still a finished transfer", Accepting("Flash error 3\r"),
       TransferEnd::Finished, DJE_NONE, "Flash error 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writes = 0;
    CScriptedPort port;
    port.Queue("C");
    port.target = c.target;
    CBlockTransfer transfer;
    const CRunSeen run = RunTransfer(transfer, port, Image(200));
    EXPECT_EQ(run.end, c.end);
    EXPECT_EQ(dlcore::TransferErrorCode(run.end, transfer.TargetText()), c.errorCode);
    EXPECT_EQ(transfer.TargetText(), c.targetText);
  }
}

TEST(BlockTransfer, ABlockIsTriedTenTimesAndCountedAsRetries) {
  CScriptedPort port;
  port.Queue("D");
  port.target = [](const std::vector<uint8_t>&) { return kNak; };
  CBlockTransfer transfer;
  EXPECT_EQ(RunTransfer(transfer, port, Image(2000)).end, TransferEnd::Failed);
  EXPECT_EQ(port.writes.size(), 10u);
  EXPECT_EQ(transfer.Retries(), 9);
  EXPECT_EQ(port.writes[0].size(), 1024u + 5u);
}

TEST(BlockTransfer, ALostPortEndsTheTransferWhereverItIs) {
  for (int lostAfter : {0, 1, 3}) {  // during the handshake, a block, the end of transfer
    SCOPED_TRACE(lostAfter);
    CScriptedPort port;
    if (lostAfter > 0) port.Queue("C");
    int seen = 0;
    port.target = [&](const std::vector<uint8_t>& w) {
      if (++seen >= lostAfter) {
        port.failed = true;
        return std::string();
      }
      return Accepting("Flash success\r")(w);
    };
    port.failed = lostAfter == 0;
    CBlockTransfer transfer;
    EXPECT_EQ(RunTransfer(transfer, port, Image(256)).end, TransferEnd::PortFailed);
  }
}

TEST(BlockTransfer, WaitLimitsEndInNoAnswerWithTheLimitThatWasReached) {
  {
    CScriptedPort port;  // never chooses a block size
    CBlockTransfer transfer;
    transfer.SetWaitLimits(5, 7);
    EXPECT_EQ(RunTransfer(transfer, port, Image(10)).end, TransferEnd::NoAnswer);
    EXPECT_EQ(transfer.NoAnswerSeconds(), 5);
    EXPECT_TRUE(port.writes.empty());
  }
  {
    CScriptedPort port;  // takes everything but never says how it went
    port.Queue("C");
    port.target = Accepting("");
    CBlockTransfer transfer;
    transfer.SetWaitLimits(5, 7);
    EXPECT_EQ(RunTransfer(transfer, port, Image(10)).end, TransferEnd::NoAnswer);
    EXPECT_EQ(transfer.NoAnswerSeconds(), 7);
  }
}

// The owner hears that the target answered once, after its handshake byte and before block 1
// goes out; a stop it takes back there does not stop the transfer. No handshake, no call.
TEST(BlockTransfer, TheOwnerHearsTheHandshakeBeforeBlockOne) {
  // A pause that comes as the handshake byte is read: the owner takes it back.
  struct CPausedAtHandshake : CScriptedPort {
    RxResult Receive(std::vector<uint8_t>& out, size_t count, int timeoutSeconds) override {
      const RxResult r = CScriptedPort::Receive(out, count, timeoutSeconds);
      if (r == RxResult::Done && out[0] == 'C') stop = true;
      return r;
    }
  };
  {
    CPausedAtHandshake port;
    port.Queue("C");
    port.target = Accepting("Flash success\r");
    std::vector<size_t> writesWhenAnswered;
    CBlockTransfer transfer;
    transfer.SetOnAnswered([&] {
      writesWhenAnswered.push_back(port.writes.size());
      port.stop = false;
    });
    EXPECT_EQ(RunTransfer(transfer, port, Image(300)).end, TransferEnd::Finished);
    EXPECT_EQ(writesWhenAnswered, std::vector<size_t>{0});
  }
  {
    CScriptedPort port;
    CBlockTransfer transfer;
    transfer.SetWaitLimits(3, -1);
    int calls = 0;
    transfer.SetOnAnswered([&] { ++calls; });
    EXPECT_EQ(RunTransfer(transfer, port, Image(300)).end, TransferEnd::NoAnswer);
    EXPECT_EQ(calls, 0);
  }
}

// The silence limit counts only waits that brought nothing: a target that keeps refusing (NAK)
// is not silent and fails by the ten tries; one that says nothing reaches the limit; the wait
// for the handshake keeps its own limit.
TEST(BlockTransfer, TheSilenceLimitCountsOnlyWaitsThatBroughtNothing) {
  struct Case {
    const char* what;
    const char* handshake;
    std::string reply;  // to every write
    TransferEnd end;
    int noAnswerSeconds;
    size_t writes;
  };
  const Case cases[] = {
      {"refused ten times", "C", kNak, TransferEnd::Failed, 0, 10},
      // Waits of 10, 10 and the 5 s left: three tries of block 1.
      {"silent after the handshake", "C", "", TransferEnd::NoAnswer, 25, 3},
      {"no handshake", "", "", TransferEnd::NoAnswer, 6, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CScriptedPort port;
    port.Queue(c.handshake);
    port.target = [&c](const std::vector<uint8_t>&) { return c.reply; };
    CBlockTransfer transfer;
    transfer.SetWaitLimits(6, -1);
    transfer.SetSilenceLimit(25);
    EXPECT_EQ(RunTransfer(transfer, port, Image(300)).end, c.end);
    if (c.end == TransferEnd::NoAnswer) {
      EXPECT_EQ(transfer.NoAnswerSeconds(), c.noAnswerSeconds);
    }
    EXPECT_EQ(port.writes.size(), c.writes);
  }
}

TEST(BlockTransfer, AStopSendsCanAndWaitsForItToLeave) {
  CScriptedPort port;
  port.Queue("C");
  int blocks = 0;
  port.target = [&](const std::vector<uint8_t>&) {
    if (++blocks == 2) port.stop = true;  // the owner stops while block 2 waits for its ACK
    return blocks < 2 ? kAck : std::string();
  };
  CBlockTransfer transfer;
  const CRunSeen run = RunTransfer(transfer, port, Image(1000));
  EXPECT_EQ(run.end, TransferEnd::Stopped);
  EXPECT_EQ(run.bytesReported, 128);
  EXPECT_EQ(port.writes.back(), std::vector<uint8_t>{dlcore::BT_CAN});
  EXPECT_EQ(port.waitedSent, port.writes.size());
  EXPECT_EQ(dlcore::TransferErrorCode(run.end, ""), DJE_NONE);
}

}  // namespace
