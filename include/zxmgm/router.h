// Routers are not offered: CzxMgmServer::GetRouter always answers code 28.
#ifndef ZXMGM_ROUTER_H
#define ZXMGM_ROUTER_H

class CzxMgmRouter;

#endif
