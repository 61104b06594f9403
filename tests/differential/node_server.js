// The other parser of the differential check: Node's built-in HTTP server on a loopback port,
// printed once it listens. A request it parses gets 200 once its body has been read; one it
// cannot parse gets Node's own refusal (400, 431, ...). The Host rules of HTTP/1.1 are applied
// here the same way on every Node version (newer ones check them in the parser already).
'use strict';
const http = require('node:http');

const server = http.createServer({ requireHostHeader: false }, (request, response) => {
  let hosts = 0;
  for (let i = 0; i < request.rawHeaders.length; i += 2)
    if (request.rawHeaders[i].toLowerCase() === 'host') hosts++;
  const hostRuleBroken = hosts > 1 || (request.httpVersion === '1.1' && hosts === 0);
  request.resume();
  request.on('end', () => {
    response.writeHead(hostRuleBroken ? 400 : 200, { 'Content-Length': '0' });
    response.end();
  });
});
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`listening on ${server.address().port}\n`);
});
