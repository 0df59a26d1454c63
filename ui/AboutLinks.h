#pragma once

// The maker's addresses that the About dialog shows and opens: settings of the product, kept together.
struct AboutLinks {
    const char* siteCaption; // the caption of lsite
    const char* site;        // home page
    const char* video;       // video channel
    const char* microblog;   // microblog page
    const char* social;      // social network page
    const char* search;      // posts page on the search company's network
    const char* contact;     // contact page of the web site
    // The names the link pictures show as tooltips.
    const char* videoName;
    const char* microblogName;
    const char* socialName;
    const char* searchName;
    const char* contactName;
};

inline constexpr AboutLinks aboutLinks{
    "www.calverin.example",
    "https://www.calverin.example/",
    "https://video.example/calverin",
    "https://microblog.example/calverin",
    "https://social.example/calverin",
    "https://search.example/calverin/posts",
    "https://www.calverin.example/contact",
    "video.example",
    "microblog.example",
    "social.example",
    "search.example",
    "Contact Calverin",
};
