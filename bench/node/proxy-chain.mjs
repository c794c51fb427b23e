// proxy-chain as a peer of the relay: a local proxy on 127.0.0.1 chained to the upstream given
// as the only argument (http://user:password@127.0.0.1:PORT). Prints its port once listening.
import { Server } from 'proxy-chain';

const upstreamProxyUrl = process.argv[2];
if (!upstreamProxyUrl) {
  console.error('usage: node proxy-chain.mjs http://user:password@127.0.0.1:PORT');
  process.exit(2);
}

const server = new Server({
  host: '127.0.0.1',
  port: 0,
  verbose: false,
  prepareRequestFunction: () => ({ upstreamProxyUrl }),
});

await server.listen();
console.log(`proxy-chain listening on 127.0.0.1:${server.port}`);

const stop = () => server.close(true).then(() => process.exit(0));
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
