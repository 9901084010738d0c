// The worker threads: POSIX threads with small stacks (the decoders keep
// their state on the heap), a FIFO of jobs and two condition variables.
//
// fork(): the child gets a copy of every pool but none of its threads, and
// the copy of its mutex may have been taken while a worker held it. A pool
// made before the latest fork is orphaned there: its calls use neither the
// mutex nor the condition variables (the child's caller is the only thread
// that can reach the copy), a job that was queued or running counts as
// Failed, so the caller decodes it itself as it does any job a worker gave
// up on, a new job fails at once, and destroy frees the memory without
// joining anyone. So a decoder or reader opened before a fork reads
// correctly in the child, on the caller's thread.
#include "threads/worker_pool.h"

#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "container/stream_state.h"

namespace unpack {

namespace {

// The decoding path is shallow; sanitizer builds need more than release
// ones. Only address space: pages are touched as they are used.
constexpr size_t worker_stack_size = size_t{1} << 20;

struct PoolRecord;

struct Worker {
  pthread_t thread;
  StreamDecoderRecord* decoder;
  PoolRecord* pool;
};

struct PoolRecord final : WorkerPool {
  pthread_mutex_t mutex;
  pthread_cond_t work_ready;  // a job was queued, or the pool is stopping
  pthread_cond_t job_done;    // a job reached Succeeded or Failed
  pthread_cond_t input_came;  // supply or cut
  BlockJob* head;
  BlockJob* tail;
  bool stopping;
  uint32_t started;
  uint32_t capacity;
  uint32_t generation;  // fork_generation when the pool was made
  Worker* workers;
};

// Forks this process has gone through as a child (the one writable global
// of this layer: counted by a pthread_atfork handler registered with the
// first pool).
std::atomic<uint32_t> fork_generation{0};
pthread_once_t fork_handler_once = PTHREAD_ONCE_INIT;

void count_fork_in_child() { fork_generation.fetch_add(1, std::memory_order_relaxed); }
void register_fork_handler() { pthread_atfork(nullptr, nullptr, count_fork_in_child); }

bool orphaned(const PoolRecord* pool) {
  return pool->generation != fork_generation.load(std::memory_order_relaxed);
}

// An orphaned pool's job that a worker of the parent had queued or started
// never ends: the caller decodes it instead.
void orphan_job(BlockJob* job) {
  if (job->state == JobState::Queued || job->state == JobState::Running) job->state = JobState::Failed;
}

// Decodes a job whose input may still be arriving: what is there, then
// waits (the pool's mutex is not held on entry or return) for more.
bool decode_arriving(Worker* self, BlockJob* job, size_t present) {
  PoolRecord* pool = self->pool;
  StreamDecoderRecord* decoder = self->decoder;
  decoder->verify_sha256 = job->verify_sha256;
  decoder->begin_block(job->check_id);
  DecodeBuffers b = {job->input, 0, present, job->output, 0, job->output_size};
  for (;;) {
    const DecodeStatus status = decoder->step(b);
    if (status == DecodeStatus::StreamEnd) {
      return b.input_pos == job->input_size && b.output_pos == job->output_size;
    }
    if (status != DecodeStatus::Ok || b.input_size == job->input_size) return false;
    pthread_mutex_lock(&pool->mutex);
    while (job->input_size - job->input_pending == b.input_size && !job->input_cut &&
           !pool->stopping) {
      pthread_cond_wait(&pool->input_came, &pool->mutex);
    }
    present = job->input_size - job->input_pending;
    pthread_mutex_unlock(&pool->mutex);
    if (present == b.input_size) return false;  // cut
    b.input_size = present;
  }
}

void* worker_main(void* argument) {
  Worker* self = static_cast<Worker*>(argument);
  PoolRecord* pool = self->pool;
  pthread_mutex_lock(&pool->mutex);
  for (;;) {
    while (!pool->stopping && pool->head == nullptr) pthread_cond_wait(&pool->work_ready, &pool->mutex);
    if (pool->head == nullptr) break;  // stopping, nothing left
    BlockJob* job = pool->head;
    pool->head = job->next;
    if (pool->head == nullptr) pool->tail = nullptr;
    job->state = JobState::Running;
    const size_t present = job->input_size - job->input_pending;
    pthread_mutex_unlock(&pool->mutex);
    const bool decoded = present == job->input_size ? decode_block_job(self->decoder, *job)
                                                    : decode_arriving(self, job, present);
    pthread_mutex_lock(&pool->mutex);
    job->state = decoded ? JobState::Succeeded : JobState::Failed;
    pthread_cond_broadcast(&pool->job_done);
  }
  pthread_mutex_unlock(&pool->mutex);
  return nullptr;
}

void release(PoolRecord* pool) {
  for (uint32_t i = 0; i < pool->capacity; ++i) {
    StreamDecoder::destroy(pool->workers[i].decoder);
  }
  std::free(pool->workers);
  if (!orphaned(pool)) {  // an orphan's copies may be in any state: left alone
    pthread_cond_destroy(&pool->input_came);
    pthread_cond_destroy(&pool->job_done);
    pthread_cond_destroy(&pool->work_ready);
    pthread_mutex_destroy(&pool->mutex);
  }
  std::free(pool);
}

}  // namespace

bool decode_block_job(StreamDecoderRecord* decoder, const BlockJob& job) {
  DecodeBuffers b = {job.input, 0, job.input_size, job.output, 0, job.output_size};
  const uint32_t blocks = job.blocks > 1 ? job.blocks : 1;
  for (uint32_t i = 0; i < blocks; ++i) {
    // Each block's window begins at its own output.
    decoder->verify_sha256 = job.verify_sha256;
    decoder->begin_block(job.check_id);
    if (decoder->step(b) != DecodeStatus::StreamEnd) return false;
  }
  // begin_block starts each block's sums afresh, so the digest holds the
  // last block's Unpadded Size: a one-block job's.
  return b.input_pos == job.input_size && b.output_pos == job.output_size &&
         (job.unpadded_size == 0 ||
          (blocks == 1 && decoder->blocks_digest.unpadded_sum == job.unpadded_size));
}

WorkerPool* WorkerPool::create(uint32_t threads) {
  if (threads == 0) return nullptr;
  pthread_once(&fork_handler_once, register_fork_handler);
  void* memory = std::malloc(sizeof(PoolRecord));
  if (memory == nullptr) return nullptr;
  auto* pool = new (memory) PoolRecord;
  pool->workers = static_cast<Worker*>(std::calloc(threads, sizeof(Worker)));
  if (pool->workers == nullptr) {
    std::free(pool);
    return nullptr;
  }
  pthread_mutex_init(&pool->mutex, nullptr);
  pthread_cond_init(&pool->work_ready, nullptr);
  pthread_cond_init(&pool->job_done, nullptr);
  pthread_cond_init(&pool->input_came, nullptr);
  pool->head = pool->tail = nullptr;
  pool->stopping = false;
  pool->started = 0;
  pool->capacity = threads;
  pool->generation = fork_generation.load(std::memory_order_relaxed);

  // Decoders are made here, on the caller's thread: a worker that allocated
  // would get an allocator arena of its own.
  for (uint32_t i = 0; i < threads; ++i) {
    StreamDecoder* d = StreamDecoder::create(DictionaryMode::SingleCall, 0);
    if (d == nullptr) break;
    pool->workers[i].decoder = static_cast<StreamDecoderRecord*>(d);
    pool->workers[i].pool = pool;
  }
  pthread_attr_t attributes;
  const bool have_attributes = pthread_attr_init(&attributes) == 0;
  if (have_attributes) pthread_attr_setstacksize(&attributes, worker_stack_size);
  for (uint32_t i = 0; i < threads && pool->workers[i].decoder != nullptr; ++i) {
    if (pthread_create(&pool->workers[i].thread, have_attributes ? &attributes : nullptr,
                       worker_main, &pool->workers[i]) != 0) {
      break;
    }
    ++pool->started;
  }
  if (have_attributes) pthread_attr_destroy(&attributes);
  if (pool->started == 0) {
    release(pool);
    return nullptr;
  }
  return pool;
}

void WorkerPool::destroy(WorkerPool* p) {
  if (p == nullptr) return;
  auto* pool = static_cast<PoolRecord*>(p);
  if (orphaned(pool)) {
    release(pool);
    return;
  }
  pthread_mutex_lock(&pool->mutex);
  for (BlockJob* job = pool->head; job != nullptr; job = job->next) job->state = JobState::Idle;
  pool->head = pool->tail = nullptr;
  pool->stopping = true;
  pthread_cond_broadcast(&pool->work_ready);
  pthread_cond_broadcast(&pool->input_came);  // a job waiting for input gets none now
  pthread_mutex_unlock(&pool->mutex);
  for (uint32_t i = 0; i < pool->started; ++i) pthread_join(pool->workers[i].thread, nullptr);
  release(pool);
}

uint32_t WorkerPool::threads() const { return static_cast<const PoolRecord*>(this)->started; }

void WorkerPool::submit(BlockJob* job) {
  auto* pool = static_cast<PoolRecord*>(this);
  if (orphaned(pool)) {
    job->state = JobState::Failed;
    job->next = nullptr;
    return;
  }
  pthread_mutex_lock(&pool->mutex);
  job->state = JobState::Queued;
  job->next = nullptr;
  if (pool->tail == nullptr) {
    pool->head = job;
  } else {
    pool->tail->next = job;
  }
  pool->tail = job;
  pthread_cond_signal(&pool->work_ready);
  pthread_mutex_unlock(&pool->mutex);
}

namespace {
// Under the pool's mutex: takes a queued job off the queue.
bool unqueue(PoolRecord* pool, BlockJob* job) {
  if (job->state != JobState::Queued) return false;
  BlockJob* previous = nullptr;
  for (BlockJob* j = pool->head; j != nullptr; previous = j, j = j->next) {
    if (j != job) continue;
    if (previous == nullptr) {
      pool->head = j->next;
    } else {
      previous->next = j->next;
    }
    if (pool->tail == j) pool->tail = previous;
    break;
  }
  job->state = JobState::Idle;
  return true;
}
}  // namespace

bool WorkerPool::withdraw(BlockJob* job) {
  auto* pool = static_cast<PoolRecord*>(this);
  if (orphaned(pool)) {
    // Nobody will run it: the caller's, like a job no worker started.
    if (job->state != JobState::Queued && job->state != JobState::Running) return false;
    job->state = JobState::Idle;
    return true;
  }
  pthread_mutex_lock(&pool->mutex);
  const bool withdrawn = unqueue(pool, job);
  pthread_mutex_unlock(&pool->mutex);
  return withdrawn;
}

JobState WorkerPool::reclaim(BlockJob* job) {
  auto* pool = static_cast<PoolRecord*>(this);
  if (orphaned(pool)) {
    // Nobody will end it: the caller's, like a job no worker started.
    if (job->state == JobState::Queued || job->state == JobState::Running) job->state = JobState::Idle;
    return job->state;
  }
  pthread_mutex_lock(&pool->mutex);
  if (!unqueue(pool, job) && job->state == JobState::Running) {
    job->input_cut = true;
    pthread_cond_broadcast(&pool->input_came);
    while (job->state == JobState::Running) pthread_cond_wait(&pool->job_done, &pool->mutex);
  }
  const JobState s = job->state;
  pthread_mutex_unlock(&pool->mutex);
  return s;
}

void WorkerPool::supply(BlockJob* job, size_t present) {
  auto* pool = static_cast<PoolRecord*>(this);
  if (orphaned(pool)) {
    job->input_pending = job->input_size - present;
    return;
  }
  pthread_mutex_lock(&pool->mutex);
  job->input_pending = job->input_size - present;
  pthread_cond_broadcast(&pool->input_came);
  pthread_mutex_unlock(&pool->mutex);
}

void WorkerPool::cut(BlockJob* job) {
  auto* pool = static_cast<PoolRecord*>(this);
  if (orphaned(pool)) {
    job->input_cut = true;
    return;
  }
  pthread_mutex_lock(&pool->mutex);
  job->input_cut = true;
  pthread_cond_broadcast(&pool->input_came);
  pthread_mutex_unlock(&pool->mutex);
}

JobState WorkerPool::state(const BlockJob* job, bool wait) {
  auto* pool = static_cast<PoolRecord*>(this);
  if (orphaned(pool)) {
    orphan_job(const_cast<BlockJob*>(job));  // the caller's own job record
    return job->state;
  }
  pthread_mutex_lock(&pool->mutex);
  while (wait && (job->state == JobState::Queued || job->state == JobState::Running)) {
    pthread_cond_wait(&pool->job_done, &pool->mutex);
  }
  const JobState s = job->state;
  pthread_mutex_unlock(&pool->mutex);
  return s;
}

}  // namespace unpack
