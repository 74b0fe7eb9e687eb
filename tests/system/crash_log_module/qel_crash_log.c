// SPDX-License-Identifier: GPL-2.0
/*
 * Test fixture: /proc/qel/crash.log as the platform's kernel provides it to
 * programs (opened for appending, plain text accepted), and what the tests
 * need to check how it was used:
 *
 *   /proc/qel/test/records  each write() to the crash log as its own record,
 *                           "<length>:<bytes>\n", in the order of the calls
 *   /proc/qel/test/opens    the f_flags of each open of the crash log, one
 *                           octal number per line
 *   /proc/qel/test/reset    any write forgets all records and opens
 */
#include <linux/fs.h>
#include <linux/list.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/proc_fs.h>
#include <linux/seq_file.h>
#include <linux/slab.h>
#include <linux/uaccess.h>

#define MAX_LOGGED_BYTES (16UL << 20)
#define MAX_OPENS 256

struct record {
	struct list_head node;
	size_t length;
	char text[];
};

static LIST_HEAD(records);
static size_t logged_bytes;
static unsigned int opens[MAX_OPENS];
static unsigned int open_count;
static DEFINE_MUTEX(lock);
static struct proc_dir_entry *qel_dir;

static int crash_log_open(struct inode *inode, struct file *file)
{
	mutex_lock(&lock);
	if (open_count < MAX_OPENS)
		opens[open_count++] = file->f_flags;
	mutex_unlock(&lock);
	return 0;
}

static ssize_t crash_log_write(struct file *file, const char __user *text,
			       size_t length, loff_t *position)
{
	struct record *record;

	if (length > MAX_LOGGED_BYTES)
		return -EFBIG;
	record = kvmalloc(sizeof(*record) + length, GFP_KERNEL);
	if (!record)
		return -ENOMEM;
	if (copy_from_user(record->text, text, length)) {
		kvfree(record);
		return -EFAULT;
	}
	record->length = length;
	mutex_lock(&lock);
	if (logged_bytes + length > MAX_LOGGED_BYTES) {
		mutex_unlock(&lock);
		kvfree(record);
		return -ENOSPC;
	}
	logged_bytes += length;
	list_add_tail(&record->node, &records);
	mutex_unlock(&lock);
	return length;
}

static const struct proc_ops crash_log_ops = {
	.proc_open = crash_log_open,
	.proc_write = crash_log_write,
	.proc_lseek = noop_llseek,
};

static int records_show(struct seq_file *out, void *unused)
{
	struct record *record;

	mutex_lock(&lock);
	list_for_each_entry(record, &records, node) {
		seq_printf(out, "%zu:", record->length);
		seq_write(out, record->text, record->length);
		seq_putc(out, '\n');
	}
	mutex_unlock(&lock);
	return 0;
}

static int opens_show(struct seq_file *out, void *unused)
{
	unsigned int i;

	mutex_lock(&lock);
	for (i = 0; i < open_count; i++)
		seq_printf(out, "0%o\n", opens[i]);
	mutex_unlock(&lock);
	return 0;
}

static void forget_all(void)
{
	struct record *record, *next;

	mutex_lock(&lock);
	list_for_each_entry_safe(record, next, &records, node) {
		list_del(&record->node);
		kvfree(record);
	}
	logged_bytes = 0;
	open_count = 0;
	mutex_unlock(&lock);
}

static ssize_t reset_write(struct file *file, const char __user *text,
			   size_t length, loff_t *position)
{
	forget_all();
	return length;
}

static const struct proc_ops reset_ops = {
	.proc_write = reset_write,
	.proc_lseek = noop_llseek,
};

static int __init qel_crash_log_init(void)
{
	struct proc_dir_entry *test_dir;

	qel_dir = proc_mkdir("qel", NULL);
	if (!qel_dir)
		return -ENOMEM;
	test_dir = proc_mkdir("test", qel_dir);
	/* Writable by every user: programs that are not root log crashes too. */
	if (!test_dir ||
	    !proc_create("crash.log", 0622, qel_dir, &crash_log_ops) ||
	    !proc_create_single("records", 0400, test_dir, records_show) ||
	    !proc_create_single("opens", 0400, test_dir, opens_show) ||
	    !proc_create("reset", 0200, test_dir, &reset_ops)) {
		proc_remove(qel_dir);
		return -ENOMEM;
	}
	return 0;
}

static void __exit qel_crash_log_exit(void)
{
	proc_remove(qel_dir);
	forget_all();
}

module_init(qel_crash_log_init);
module_exit(qel_crash_log_exit);
MODULE_DESCRIPTION("Crash-log file for the terminate handler's system tests");
MODULE_LICENSE("GPL");
