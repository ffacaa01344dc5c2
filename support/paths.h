// Paths as text: joining, the parent folder, and whether a path lies inside a folder. Nothing
// here touches the file system; the resolved forms (links followed) are in support/files.h.
#pragma once

#include <cstddef>
#include <string>

class fixed_string;

// ---- join and parent -----------------------------------------------------------------------

// `folder` + "/" + `name`. The root and the empty folder get no second slash: "/" and "a" give
// "/a", "" and "a" give "a". Nothing else is tidied ("a/" and "b" give "a//b").
std::string path_join(const std::string &folder, const std::string &name);
// The same rule on a bounded path: appends "/" + `name` to what `path` holds (only `name` when
// it holds "" or "/"). What does not fit is cut as fixed_string::append cuts.
void path_append(fixed_string *path, const char *name);

// The parent folder of `path`, as a view into it: the text before its last '/'. The two texts
// with nothing before the slash stand for themselves: "/" when the last '/' is the first byte
// ("/a" and "/" give "/"), "." when there is no '/' at all ("a" and "" give "."). A trailing
// slash is not special ("a/b/" gives "a/b"), nor are "." and "..".
struct path_text {
    const char *text; // not terminated where it is a part of the path
    size_t length;
};
path_text path_parent(const char *path, size_t length);
std::string path_parent(const std::string &path);

// ---- inside a folder -----------------------------------------------------------------------

// Whether a folder counts as lying inside itself.
enum path_inside_rule {
    PATH_INSIDE_OR_SAME, // the folder itself is inside: "/srv" lies inside "/srv"
    PATH_BELOW_ONLY,     // only what lies below it: "/srv" does not lie inside "/srv"
};

// 1 when `path` lies inside `folder` by `rule`, compared as text, else 0. Nothing is resolved:
// pass paths that realpath gave, or paths whose components are known to be plain names ("." and
// ".." are compared as names, and "a//b" is not "a/b").
// - The component-boundary rule: `folder`'s text must be followed in `path` by '/' (or, for
//   PATH_INSIDE_OR_SAME, by the end of `path`): "/srv/ab" does not lie inside "/srv".
// - The root rule: the folder "/" holds every path that begins with '/' ("/" itself by
//   PATH_INSIDE_OR_SAME only). Any other folder is written without a trailing '/'.
// A null or empty `path` or `folder` lies inside nothing and holds nothing: 0.
int path_lies_inside(const char *path, const char *folder, path_inside_rule rule);
