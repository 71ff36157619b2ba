// TaskConnector: reading another task's output without pulling its producer.
#include "task_connector_kado.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "connector_log_capture.h"
#include "fe_fuser_assist_fe_impl_kado_doubles.h"
#include "frame_buffer_kado.h"
#include "semaphore_kado.h"
#include "task_kado.h"

namespace {

using namespace Kado;
using kado_test::ScriptedSource;

// A producer task whose output is a frame buffer of one value per frame.
struct ProducerFixture : ::testing::Test {
    // The semaphore comes from registering the output with the producer, so it is set in the body,
    // once both members exist. Tests connect the consumer to the producer through this one
    // semaphore.
    ProducerFixture() : output(BufferParams()), producer("producer"), consumer("consumer")
    {
        semaphore = producer.addProducerComponent(&output, "output");
    }
    static ParamSet BufferParams()
    {
        ParamSet ps;
        ps.insert("compression_lag", -1);
        return ps;
    }
    // The frame is pushed before the signal, so a task made ready by the signal finds it in the
    // buffer. The status word 2 is what a connector should hand on with the frame.
    void produce(float value)
    {
        output.push_frame(&value, 1, DataStatus(2), false);
        semaphore->signal();
    }
    // Looks for the consumer by address in the semaphore's own waiter list, which checks the
    // producer's side of the wait independently of the consumer's state.
    bool consumer_waits_on_producer() const
    {
        auto const& w = semaphore->get_waiters();
        return std::find(w.begin(), w.end(), &consumer) != w.end();
    }

    // Declared first, so log capture begins before the buffer and the tasks are built and ends
    // after they are destroyed.
    kado_test::ConnectorLogCapture log{"VERBOSE"};
    FrameBuffer<float> output;
    Task producer;
    Task consumer;
    Semaphore* semaphore;
};

TEST_F(ProducerFixture, EmptyProducerMakesTheTaskWait)
{
    TaskConnector<float> connector(&output, &consumer, semaphore);
    connector.open_segment(ParamSet());
    float out = -1.0f;
    // The read returns at once instead of blocking the thread; the waiting is recorded in the
    // task. The output value and the frame index stay as they were.
    EXPECT_EQ(statusWaitE, connector.read_frame(&out, true, nullptr));
    EXPECT_EQ(-1.0f, out);
    EXPECT_EQ(0, connector.get_frame_index());
    EXPECT_TRUE(consumer.isWaiting());
    EXPECT_TRUE(consumer_waits_on_producer());
    EXPECT_EQ(&producer, consumer.getWaitingFor());
    EXPECT_TRUE(log.contains("TaksConnector of consumer waits at time 0"));

    // The producer's signal readies the task; the frame is then delivered.
    produce(5.0f);
    EXPECT_TRUE(consumer.isReady());
    DataStatus status;
    EXPECT_EQ(statusOkE, connector.read_frame(&out, false, &status));
    EXPECT_EQ(5.0f, out);
    EXPECT_EQ(2u, status.get_word());
    EXPECT_EQ(1, connector.get_frame_index());
    EXPECT_EQ(statusWaitE, connector.read_frame(&out, false, nullptr));
    // The two waits are the read before the producer's first frame and the one after that frame
    // was consumed.
    EXPECT_EQ(2u, consumer.getWaitCount());
}

// Both connectors read one buffer, so each has to bring it to its own index before reading. After
// first has taken 1 and 2, second still gets 1, and first then goes on with 3.
TEST_F(ProducerFixture, ConnectorsSharingASourceKeepTheirOwnPositions)
{
    TaskConnector<float> first(&output, &consumer, semaphore);
    TaskConnector<float> second(&output, &consumer, semaphore);
    for (float v : {1.0f, 2.0f, 3.0f})
        produce(v);
    float out = 0.0f;
    ASSERT_EQ(statusOkE, first.read_frame(&out, false, nullptr));
    ASSERT_EQ(statusOkE, first.read_frame(&out, false, nullptr));
    EXPECT_EQ(2.0f, out);
    ASSERT_EQ(statusOkE, second.read_frame(&out, false, nullptr));
    EXPECT_EQ(1.0f, out);
    ASSERT_EQ(statusOkE, first.read_frame(&out, false, nullptr));
    EXPECT_EQ(3.0f, out);
    ASSERT_EQ(statusOkE, second.read_frame(&out, false, nullptr));
    EXPECT_EQ(2.0f, out);
    EXPECT_EQ(3, first.get_frame_index());
    EXPECT_EQ(2, second.get_frame_index());
    // A new segment starts the connector at 0 again.
    first.open_segment(ParamSet());
    ASSERT_EQ(statusOkE, first.read_frame(&out, false, nullptr));
    EXPECT_EQ(1.0f, out);
}

TEST_F(ProducerFixture, EndOfTheProducerIsPassedOn)
{
    TaskConnector<float> connector(&output, &consumer, semaphore);
    produce(1.0f);
    // A null frame pointer marks the end of the buffer's data. The consumer is not waiting, so no
    // signal is needed.
    output.push_frame(nullptr, 1, DataStatus(2), false);
    float out;
    EXPECT_EQ(statusOkE, connector.read_frame(&out, false, nullptr));
    // The end must not be mistaken for an empty buffer: the task does not wait, and the index
    // stays at the one frame delivered.
    EXPECT_EQ(statusEofE, connector.read_frame(&out, false, nullptr));
    EXPECT_FALSE(consumer.isWaiting());
    EXPECT_EQ(1, connector.get_frame_index());
}

TEST_F(ProducerFixture, ReadNFramesTakesWhatIsBuffered)
{
    TaskConnector<float> connector(&output, &consumer, semaphore);
    for (float v : {1.0f, 2.0f, 3.0f})
        produce(v);
    float out[5] = {0, 0, 0, 0, 0};
    DataStatus status[5];
    // Five frames are asked for and three are buffered, so three are delivered without a wait. The
    // next call finds none, returns 0 and puts the task on the waiter list.
    EXPECT_EQ(3, connector.read_n_frames(5, out, true, status));
    EXPECT_EQ(3.0f, out[2]);
    EXPECT_EQ(3, connector.get_frame_index());
    EXPECT_EQ(0, connector.read_n_frames(5, out, true, status));
    EXPECT_TRUE(consumer_waits_on_producer());
}

TEST(TaskConnectorTest, SourceIsNeverAskedToBlockForSeveralFrames)
{
    kado_test::ConnectorLogCapture log("VERBOSE");
    ScriptedSource source;
    source.buffered = 2;
    source.script = {statusOkE, statusOkE, statusWaitE};
    Task consumer("consumer");
    TaskConnector<float> connector(&source, &consumer, nullptr);
    float out[4];
    // The caller passes true for blocking, yet the source must see false. The connector asks for
    // no more than the two buffered frames.
    EXPECT_EQ(2, connector.read_n_frames(4, out, true, nullptr));
    EXPECT_FALSE(source.last_blocking);
}

TEST(TaskConnectorTest, SourceThatCannotCountIsRead)
{
    kado_test::ConnectorLogCapture log("VERBOSE");
    ScriptedSource source;
    // A negative count here means that the source cannot tell how much it holds. The connector
    // then tries the read instead of taking the source for empty.
    source.buffered = -2;
    source.script = {statusOkE};
    Task consumer("consumer");
    TaskConnector<float> connector(&source, &consumer, nullptr);
    float out = 0.0f;
    EXPECT_EQ(statusOkE, connector.read_frame(&out, false, nullptr));
    EXPECT_EQ(7.0f, out);
    EXPECT_EQ(1, connector.get_frame_index());
}

// Without a semaphore there is nothing to wait on, so statusWaitE is returned while the task stays
// ready. The source reports no frame, and it is not read.
TEST(TaskConnectorTest, WithoutSemaphoreNothingWaits)
{
    kado_test::ConnectorLogCapture log("VERBOSE");
    ScriptedSource source;
    Task consumer("consumer");
    TaskConnector<float> connector(&source, &consumer, nullptr);
    EXPECT_EQ(statusWaitE, connector.read_frame(nullptr, false, nullptr));
    EXPECT_TRUE(consumer.isReady());
    EXPECT_EQ(0, source.reads);
}

TEST(TaskConnectorTest, SourceThatCannotBePositionedGivesItsError)
{
    kado_test::ConnectorLogCapture log("VERBOSE");
    ScriptedSource source;
    // The source stands at 4 and the connector at 0, so a seek is needed, and it fails. One
    // buffered frame keeps the connector from answering with a wait first.
    source.index = 4;
    source.seek_ok = false;
    source.buffered = 1;
    Task consumer("consumer");
    TaskConnector<float> connector(&source, &consumer, nullptr);
    EXPECT_EQ(statusErrE, connector.read_frame(nullptr, false, nullptr));
    EXPECT_EQ(110, connector.get_error_info().get_code());
    EXPECT_EQ(0u, connector.get_error_info().get_message().find("cannot seek"));
    EXPECT_EQ(0, source.reads);
    // Reading several frames reports the same failure as a status instead of a frame count.
    EXPECT_EQ(statusErrE, connector.read_n_frames(2, nullptr, false, nullptr));
}

TEST(TaskConnectorTest, DimensionIsTheSources)
{
    kado_test::ConnectorLogCapture log("VERBOSE");
    ScriptedSource source;
    Task consumer("consumer");
    TaskConnector<float> connector(&source, &consumer, nullptr);
    EXPECT_EQ(1, connector.get_dim());
    EXPECT_FALSE(connector.has_internal_buffer());
}

}  // namespace
