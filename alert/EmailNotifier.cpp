// See EmailNotifier.h.
#include "alert/EmailNotifier.h"

#include <unistd.h>

#include <cstring>
#include <ctime>

#include "alert/CurlTransfer.h"
#include "foundation/Strings.h"

namespace Kelm {

namespace {

// Feeds the message to libcurl piece by piece.
struct Upload {
    // The message is not owned; it must outlive the transfer.
    const std::string* text;
    // Bytes already handed to libcurl, an offset into text.
    size_t sent;
};

size_t ReadUpload(char* buffer, size_t size, size_t count, void* user)
{
    Upload* upload = static_cast<Upload*>(user);
    size_t room = size * count;
    // Once everything is sent, left is 0 and returning 0 tells libcurl the upload is over. For
    // example, a 5000-byte message with 16384 bytes of room goes in one call, and the next call
    // returns 0.
    size_t left = upload->text->size() - upload->sent;
    size_t take = left < room ? left : room;
    std::memcpy(buffer, upload->text->data() + upload->sent, take);
    upload->sent += take;
    return take;
}

std::string MachineName()
{
    char name[256] = {};
    // The buffer starts zeroed and only size minus 1 is passed, so a NUL always ends the name. A
    // failure or an empty name gives "localhost".
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
    return name;
}

// Header values never carry a line end of their own.
std::string OneLine(const std::string& text)
{
    std::string line = text;
    for (char& c : line) {
        if (c == '\r' || c == '\n') c = ' ';
    }
    return line;
}

}  // namespace

EmailNotifier::EmailNotifier(const AlertSettings& settings) : m_settings(settings)
{
    for (std::string recipient : Split(settings.email, ',')) {
        Trim(recipient);
        if (!recipient.empty()) m_recipients.push_back(recipient);
    }
    // Without a configured sender, the From address is built on this machine's name.
    m_from = settings.from.empty() ? "farview@" + MachineName() : settings.from;
}

std::string EmailNotifier::Message(const AlertBatch& batch, const Time& now) const
{
    const time_t seconds = static_cast<time_t>(now.GetSeconds());
    tm fields{};
    gmtime_r(&seconds, &fields);
    char date[64];
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &fields);

    std::string to;
    // Recipients are joined with ", " for the To header; the envelope recipients are set
    // separately in Send.
    for (const std::string& recipient : m_recipients) to += (to.empty() ? "" : ", ") + recipient;
    // With a public URL each server's details page follows, as the webhook
    // gives it.
    std::string text = batch.Text();
    if (!m_settings.publicUrl.empty()) {
        std::string links;
        for (const Alert& alert : batch.alerts) {
            if (alert.kind != AlertKind::TEST) links += "\nDetails: " + DetailsUrl(alert, m_settings.publicUrl);
        }
        // The links each begin with a newline, so the text is followed by a blank line and then
        // one "Details:" line per alert that is not a test.
        if (!links.empty()) text += "\n" + links;
    }
    // SMTP needs CR LF line ends, so every bare newline of the body is widened.
    std::string body = Replace(text, "\n", "\r\n");
    return "Date: " + std::string(date) + "\r\nFrom: " + OneLine(m_from) + "\r\nTo: " + OneLine(to) +
           "\r\nSubject: " + OneLine(batch.Summary()) +
           "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + body + "\r\n";
}

bool EmailNotifier::Send(const AlertBatch& batch, std::string& error)
{
    const std::string message = Message(batch, Time());
    Upload upload{&message, 0};
    CurlTransfer transfer(m_settings.caFile);
    CURL* curl = transfer.Handle();
    curl_slist* recipients = nullptr;
    // The recipient list is built even when the handle is null, and it is freed after Perform in
    // every case.
    for (const std::string& recipient : m_recipients) recipients = curl_slist_append(recipients, recipient.c_str());
    // With a null handle, Perform reports "curl_easy_init failed" instead of sending.
    if (curl) {
        curl_easy_setopt(curl, CURLOPT_URL, m_settings.smtpUrl.c_str());
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
        // CURLUSESSL_TRY asks for STARTTLS but still sends in plain text when the server does not
        // offer it.
        curl_easy_setopt(curl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_TRY));
        if (!m_settings.smtpUser.empty()) {
            curl_easy_setopt(curl, CURLOPT_USERNAME, m_settings.smtpUser.c_str());
            curl_easy_setopt(curl, CURLOPT_PASSWORD, m_settings.smtpPassword.c_str());
        }
        curl_easy_setopt(curl, CURLOPT_MAIL_FROM, m_from.c_str());
        curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, recipients);
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, &ReadUpload);
        curl_easy_setopt(curl, CURLOPT_READDATA, &upload);
        curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    }
    bool sent = transfer.Perform(error);
    // The list is freed only here, because libcurl holds the pointer until the transfer ends.
    curl_slist_free_all(recipients);
    return sent;
}

}  // namespace Kelm
