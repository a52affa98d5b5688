#pragma once
// The ten tables, created in this order when missing. The declared types fix SQLite's column
// affinity and how datetime columns read back, so they are written exactly.

#include <array>
#include <string_view>

namespace orv::store {

struct TableSchema {
    std::string_view name;
    std::string_view columns;  // the column list of CREATE TABLE
};

inline constexpr std::array<TableSchema, 10> kTables{{
    {"accountbox",
     "id integer PRIMARY KEY autoincrement, title TEXT, username TEXT, password TEXT, url TEXT, "
     "bz TEXT, tags TEXT, createtime bigint(20), secret tinyint(4), owner TEXT, sfver TEXT, "
     "modifytime bigint(20)"},
    {"filebox",
     "id integer PRIMARY KEY autoincrement, ftype TEXT, title TEXT, fname TEXT, fsize bigint, "
     "fkey TEXT, fiv TEXT, avatar TEXT, extname TEXT, creatime datetime, secret tinyint, "
     "source TEXT, livetime bigint, parent TEXT, delflag tinyint, sfver TEXT, owner TEXT, "
     "authusers TEXT, sharecount int DEFAULT 0, devid TEXT, download int DEFAULT 0, synced int"},
    {"logger",
     "id integer PRIMARY KEY autoincrement, username TEXT, uuid TEXT, os TEXT, osversion TEXT, "
     "brand TEXT, model TEXT, appversion TEXT, clientip TEXT, lang TEXT, errcode TEXT, "
     "errmsg TEXT, action TEXT, atime datetime, content TEXT"},
    {"flowtj",
     "id integer PRIMARY KEY autoincrement, username TEXT, uuid TEXT, clientip TEXT, "
     "clientport int DEFAULT 0, url TEXT, action TEXT, atime datetime, contentlen bigint DEFAULT 0"},
    {"notebook",
     "id integer PRIMARY KEY autoincrement, title TEXT, content TEXT, tags TEXT, createtime bigint, "
     "secret tinyint, sfver TEXT, owner TEXT, modifytime bigint"},
    {"sharedown",
     "id integer PRIMARY KEY autoincrement, fid int, username TEXT, devid TEXT, downtime datetime"},
    {"userdata",
     "id integer PRIMARY KEY autoincrement, username TEXT, contenttype TEXT, tnumber int, "
     "tsize bigint, lasttime bigint"},
    {"devices",
     "id integer PRIMARY KEY autoincrement, username TEXT, uuid TEXT, os TEXT, osversion TEXT, "
     "brand TEXT, model TEXT, appname TEXT, appversion TEXT, clientip TEXT, lang TEXT, "
     "lasttime datetime"},
    {"nascmd",
     "id integer PRIMARY KEY autoincrement, username TEXT, uuid TEXT, cmd TEXT, cmdtime datetime, "
     "status tinyint(4)"},
    {"config", "id integer PRIMARY KEY autoincrement, name TEXT, value TEXT"},
}};

// Indexes over filebox, created after the tables when missing. They change no stored meaning;
// they let a listing, and the folder look-ups by title and parent, cost what they return
// instead of a scan of the whole index.
struct IndexSchema {
    std::string_view name;
    std::string_view definition;  // the text after CREATE INDEX IF NOT EXISTS <name> ON
};

inline constexpr std::array<IndexSchema, 6> kIndexes{{
    {"filebox_source_parent", "filebox (source, parent)"},
    {"filebox_source_ftype", "filebox (source, ftype)"},
    {"filebox_source_delflag", "filebox (source, delflag, livetime)"},
    {"filebox_source_creatime", "filebox (source, creatime)"},
    {"filebox_parent_title_ftype", "filebox (parent, title, ftype)"},
    // The entries of one folder in key order, the order its listing gives, without a sort.
    {"filebox_parent", "filebox (parent)"},
}};

}  // namespace orv::store
