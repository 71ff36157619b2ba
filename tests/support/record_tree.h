// A tree of user-database records in a directory of the test's: the users
// root with user directories, user, enrollment and training-status records,
// and the read-only data tree with languages, task, topic and acoustic-id
// records.  Records are written as the stanza text given; the helper knows
// only where each file lives, so a test states the content it relies on.
//
//     kado_test::RecordTree tree(dir.path());
//     tree.language("enu", "Info:\n\tDescription = US English\n");
//     tree.task("enu", "cmd", "Info:\n\tLanguage = enu\n");
//     tree.user("u1", "User:\n\tName = Ann\n");
//     sysvset(SPCH_USERS, tree.users().c_str());
//     sysvset(SPCH_RO, tree.readOnly().c_str());
//
// Header-only and free of the product's code, so that tests, fuzz targets
// and benchmarks of any layer can use it.
#ifndef KADO_TESTS_RECORD_TREE_H
#define KADO_TESTS_RECORD_TREE_H

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace kado_test {

class RecordTree {
public:
    // The tree below `root` (which exists): "users" and "ro/langs".
    explicit RecordTree(const std::string& root) : root_(root)
    {
        makeDirectory(users());
        makeDirectory(root_ + "/ro");
        makeDirectory(langs());
    }

    const std::string& root() const { return root_; }
    // The users root (SPCH_USERS) and the read-only data tree (SPCH_RO).
    std::string users() const { return root_ + "/users"; }
    std::string readOnly() const { return root_ + "/ro"; }
    std::string langs() const { return root_ + "/ro/langs"; }

    // Directories and records of the users root.
    std::string userDir(const std::string& user) const { return users() + "/" + user; }
    std::string userRecord(const std::string& user) const
    {
        return userDir(user) + "/" + user + ".uid";
    }
    std::string enrollmentRecord(const std::string& user, const std::string& enroll) const
    {
        return userDir(user) + "/" + enroll + ".eid";
    }
    std::string trainingStatus(const std::string& user, const std::string& enroll) const
    {
        return userDir(user) + "/" + enroll + ".sta";
    }

    // Directories and records of a language.
    std::string languageDir(const std::string& language) const { return langs() + "/" + language; }
    std::string tasksDir(const std::string& language) const
    {
        return languageDir(language) + "/tasks";
    }
    std::string topicsDir(const std::string& language) const
    {
        return languageDir(language) + "/topics";
    }
    std::string taskRecord(const std::string& language, const std::string& task) const
    {
        return tasksDir(language) + "/" + task + ".tid";
    }
    std::string topicRecord(const std::string& language, const std::string& topic) const
    {
        return topicsDir(language) + "/" + topic + ".tid";
    }
    std::string acousticIdRecord(const std::string& language, const std::string& id) const
    {
        return languageDir(language) + "/models/" + id + ".aid";
    }

    // Writers: each makes the directories it needs and returns the path.
    std::string user(const std::string& user, const std::string& text)
    {
        makeDirectory(userDir(user));
        return write(userRecord(user), text);
    }
    std::string enrollment(const std::string& user, const std::string& enroll,
                           const std::string& text)
    {
        makeDirectory(userDir(user));
        return write(enrollmentRecord(user, enroll), text);
    }
    std::string status(const std::string& user, const std::string& enroll, const std::string& text)
    {
        makeDirectory(userDir(user));
        return write(trainingStatus(user, enroll), text);
    }
    // A language with its record "<language>.lid" and the directories
    // "tasks", "topics", "models" and "common".
    std::string language(const std::string& language, const std::string& text)
    {
        const std::string dir = languageDir(language);
        makeDirectory(dir);
        for (const char* sub : {"/tasks", "/topics", "/models", "/common"})
            makeDirectory(dir + sub);
        return write(dir + "/" + language + ".lid", text);
    }
    std::string task(const std::string& language, const std::string& task, const std::string& text)
    {
        return write(taskRecord(language, task), text);
    }
    std::string topic(const std::string& language, const std::string& topic,
                      const std::string& text)
    {
        return write(topicRecord(language, topic), text);
    }
    std::string acousticId(const std::string& language, const std::string& id,
                           const std::string& text)
    {
        return write(acousticIdRecord(language, id), text);
    }
    // Any other file, by its path below the root (its directories are made).
    std::string file(const std::string& relative, const std::string& text)
    {
        for (size_t slash = relative.find('/'); slash != std::string::npos;
             slash = relative.find('/', slash + 1))
            makeDirectory(root_ + "/" + relative.substr(0, slash));
        return write(root_ + "/" + relative, text);
    }

    static void makeDirectory(const std::string& path)
    {
        if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
            throw std::runtime_error("cannot make " + path);
    }

    static std::string write(const std::string& path, const std::string& text)
    {
        FILE* out = std::fopen(path.c_str(), "wb");
        if (out == nullptr) throw std::runtime_error("cannot write " + path);
        bool whole = std::fwrite(text.data(), 1, text.size(), out) == text.size();
        if (std::fclose(out) != 0 || !whole) throw std::runtime_error("cannot write " + path);
        return path;
    }

private:
    std::string root_;
};

}  // namespace kado_test

#endif
