// A scoped guard for an OS table (any global record of function pointers a
// test replaces entries of): it keeps the table's entries from when it was
// made and puts them back when it goes out of scope, however the test ends
// (a failed ASSERT returns early). As a fixture's member it restores after
// TearDown; as a local, at the end of the block.
//
//   os_guard<present_os_table> keep_present{present_os};
//   present_os.wait = test_wait;    // until keep_present goes
//
// Test code, on the thread that runs the test.
#pragma once

template <typename T>
class os_guard {
public:
    explicit os_guard(T& table) : table_(table), saved_(table) {}
    ~os_guard() { restore(); }
    // The kept entries back now (a table's next case starts as a test does).
    void restore() { table_ = saved_; }
    os_guard(const os_guard&) = delete;
    os_guard& operator=(const os_guard&) = delete;

private:
    T& table_;
    const T saved_;
};
