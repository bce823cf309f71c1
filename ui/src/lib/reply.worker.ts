// The worker that reads the page's large replies (see replyChannel.ts).

import { serveReplies, type ReplyPort } from './replyChannel';

serveReplies(self as unknown as ReplyPort);
