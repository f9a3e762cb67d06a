// The floor under a crawl's time: fetches the URLs listed in a file, one a line, in that order,
// through one reused libcurl handle, and keeps nothing of them. The proxy comes from libcurl's own
// reading of the environment (http_proxy). Exits with 1 when a request failed.
#include <curl/curl.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

std::size_t discard(char *, std::size_t size, std::size_t count, void *)
{
    return size * count;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: bare_fetch URL-LIST\n");
        return 2;
    }
    std::ifstream list(argv[1]);
    if (!list) {
        std::fprintf(stderr, "bare_fetch: cannot read %s\n", argv[1]);
        return 2;
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURL *easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
    int failures = 0;
    for (std::string url; std::getline(list, url);) {
        if (url.empty())
            continue;
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        if (curl_easy_perform(easy) != CURLE_OK)
            ++failures;
    }
    curl_easy_cleanup(easy);
    curl_global_cleanup();
    return failures == 0 ? 0 : 1;
}
