/*
 * Serves a fixed page over plain HTTP whose Date header can be left out or replaced, while
 * counting requests and keeping the latest request's headers.
 */
#include "NvCloudStandIn/TimeService.h"

TimeService::TimeService(CloudServer& server) {
    server.addRoute(
        CloudServer::Listener::Http, "*", "/",
        [this](const StandInRequest& request, StandInReply& reply) {
            {
                std::lock_guard lock(mLock);
                mLastHeaders = request.headers;
            }
            ++mRequests;
            reply.status = mStatus;
            reply.contentType = "text/html";
            reply.body = "<html><body>stand-in</body></html>";
            // Omission wins over a configured mDate.
            if (mOmitDate) {
                reply.omitDate = true;
            } else if (mDate) {
                reply.headers.set("Date", *mDate);
            }
        },
        true);
}
