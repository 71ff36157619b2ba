// Mutex wrappers.
#include "spchmutex.h"

#include <gtest/gtest.h>

namespace {

// Runs each mutex wrapper through create, wait, clear and uncreate on a local mutex, with default,
// recursive and error-checking attributes, expecting 0 on success and negative codes on failure.
TEST(SpchMutexTest, DefaultMutexLocksAndUnlocks)
{
    pthread_mutex_t mutex;
    ASSERT_EQ(spch_mutex_create(&mutex, nullptr), 0);
    EXPECT_EQ(spch_mutex_wait(&mutex), 0);
    // EBUSY shows that the wait really took the lock; trylock reports it even to the owning
    // thread.
    EXPECT_EQ(pthread_mutex_trylock(&mutex), EBUSY);
    EXPECT_EQ(spch_mutex_clear(&mutex), 0);
    EXPECT_EQ(spch_mutex_uncreate(&mutex), 0);
}

TEST(SpchMutexTest, AttributesChooseARecursiveMutex)
{
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_t mutex;
    ASSERT_EQ(spch_mutex_create(&mutex, &attributes), 0);
    EXPECT_EQ(spch_mutex_wait(&mutex), 0);
    EXPECT_EQ(spch_mutex_wait(&mutex), 0);
    // A recursive mutex counts its locks, so two waits need two clears before it can be destroyed.
    EXPECT_EQ(spch_mutex_clear(&mutex), 0);
    EXPECT_EQ(spch_mutex_clear(&mutex), 0);
    EXPECT_EQ(spch_mutex_uncreate(&mutex), 0);
    pthread_mutexattr_destroy(&attributes);
}

TEST(SpchMutexTest, FailuresBecomeProtocolCodes)
{
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    // The error-checking type makes misuse return an error; relocking a normal mutex would
    // deadlock here.
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ERRORCHECK);
    pthread_mutex_t mutex;
    ASSERT_EQ(spch_mutex_create(&mutex, &attributes), 0);
    // Unlocking a mutex the thread does not hold answers the lock's code.
    EXPECT_EQ(spch_mutex_clear(&mutex), -27);
    EXPECT_EQ(spch_mutex_wait(&mutex), 0);
    EXPECT_EQ(spch_mutex_wait(&mutex), -27);  // relocking an error-checking mutex
    // Destroying a locked mutex fails on this system.
    EXPECT_EQ(spch_mutex_uncreate(&mutex), -23);
    // The refused uncreate left the mutex locked and usable, so clearing it lets the next uncreate
    // succeed.
    EXPECT_EQ(spch_mutex_clear(&mutex), 0);
    EXPECT_EQ(spch_mutex_uncreate(&mutex), 0);
    pthread_mutexattr_destroy(&attributes);
}

}  // namespace
