package host

import (
	"context"
	"os"
	"os/exec"
	"path/filepath"
	"strings"
	"testing"
	"time"

	hclog "github.com/hashicorp/go-hclog"
	plugin "github.com/hashicorp/go-plugin"
	"google.golang.org/grpc"

	agentproto "tolvexhost/agentproto"
)

// zembraCloudAgentPlugin is the plugin's interface as the host uses it.
type zembraCloudAgentPlugin interface {
	Start() (bool, error)
	Status() (name, version, status string, messages []string, err error)
	Stop() (bool, error)
}

// agentGRPCPlugin is the host's half of the gRPC binding: it turns the three operations into
// calls of the service proto.plugin. The host never serves the plugin.
type agentGRPCPlugin struct {
	plugin.NetRPCUnsupportedPlugin
}

func (agentGRPCPlugin) GRPCServer(*plugin.GRPCBroker, *grpc.Server) error {
	panic("the host does not serve the agent plugin")
}

func (agentGRPCPlugin) GRPCClient(ctx context.Context, _ *plugin.GRPCBroker,
	conn *grpc.ClientConn) (interface{}, error) {
	return &agentGRPCClient{ctx: ctx, client: agentproto.NewPluginClient(conn)}, nil
}

type agentGRPCClient struct {
	// Cancelled by the framework when the plugin process ends.
	ctx    context.Context
	client agentproto.PluginClient
}

func (c *agentGRPCClient) call() (context.Context, context.CancelFunc) {
	return context.WithTimeout(c.ctx, 30*time.Second)
}

func (c *agentGRPCClient) Start() (bool, error) {
	ctx, cancel := c.call()
	defer cancel()
	r, err := c.client.Start(ctx, &agentproto.Empty{})
	if err != nil {
		return false, err
	}
	return r.Success, nil
}

func (c *agentGRPCClient) Stop() (bool, error) {
	ctx, cancel := c.call()
	defer cancel()
	r, err := c.client.Stop(ctx, &agentproto.Empty{})
	if err != nil {
		return false, err
	}
	return r.Success, nil
}

func (c *agentGRPCClient) Status() (string, string, string, []string, error) {
	ctx, cancel := c.call()
	defer cancel()
	r, err := c.client.Status(ctx, &agentproto.Empty{})
	if err != nil {
		return "", "", "", nil, err
	}
	return r.Name, r.Version, r.Status, r.Messages, nil
}

// newHostClient prepares the framework's client for the plugin installed in home, as the host
// agent configures it.
func newHostClient(t *testing.T, home *agentHome, autoMTLS bool) *plugin.Client {
	t.Helper()
	logs := &syncBuffer{}
	client := plugin.NewClient(&plugin.ClientConfig{
		HandshakeConfig: plugin.HandshakeConfig{
			ProtocolVersion:  1,
			MagicCookieKey:   cookieKey,
			MagicCookieValue: cookieValue,
		},
		Plugins:          plugin.PluginSet{"AgentPlugin": agentGRPCPlugin{}},
		Cmd:              exec.Command(tolvexBinary, "-agent-config", home.config()),
		AllowedProtocols: []plugin.Protocol{plugin.ProtocolGRPC},
		AutoMTLS:         autoMTLS,
		StartTimeout:     handshakeLimit,
		Logger: hclog.New(&hclog.LoggerOptions{
			Name: "host", Output: logs, Level: hclog.Debug,
		}),
	})
	t.Cleanup(func() {
		client.Kill()
		if t.Failed() {
			t.Logf("host log (with the plugin's standard error):\n%s", logs.String())
			t.Logf("plugin log:\n%s", home.log())
		}
	})
	return client
}

// The host starts the plugin, with and without automatic mutual TLS, asks its status, starts it
// (it then runs commands from the cloud), stops it and kills the client.
func TestHostDrivesThePlugin(t *testing.T) {
	for _, tc := range []struct {
		name     string
		autoMTLS bool
	}{
		{"plain", false},
		{"automatic mTLS", true},
	} {
		t.Run(tc.name, func(t *testing.T) {
			home := newHome(t)
			home.writeConfig(t, configOptions{})
			client := newHostClient(t, home, tc.autoMTLS)
			rpc, err := client.Client()
			if err != nil {
				t.Fatalf("connecting to the plugin: %v", err)
			}
			raw, err := rpc.Dispense("AgentPlugin")
			if err != nil {
				t.Fatalf("dispensing AgentPlugin: %v", err)
			}
			agent := raw.(zembraCloudAgentPlugin)

			if got := client.Protocol(); got != plugin.ProtocolGRPC {
				t.Errorf("protocol %q, want grpc", got)
			}
			if got := client.NegotiatedVersion(); got != 1 {
				t.Errorf("negotiated version %d, want 1", got)
			}
			addr := client.ReattachConfig().Addr
			socket := addr.String()
			if addr.Network() != "unix" || filepath.Dir(socket) != home.tmpDir() ||
				!strings.HasPrefix(filepath.Base(socket), "plugin") {
				t.Errorf("plugin address %s %s, want a unix socket plugin* in %s", addr.Network(),
					socket, home.tmpDir())
			}
			if fi, err := os.Stat(socket); err != nil {
				t.Errorf("socket: %v", err)
			} else if fi.Mode()&os.ModeSocket == 0 || fi.Mode().Perm() != 0770 {
				t.Errorf("socket mode %v, want a socket with permission bits 0770", fi.Mode())
			}

			// The command waits in the cloud until the host starts the agent.
			command := cloud.submitScript(t, `printf '%s' "$TMPDIR"`)
			polls := cloud.pollCount(t)
			name, version, status, messages, err := agent.Status()
			if err != nil || name != "tolvex" || version != "1.44.0-5257" || status != "notStarted" ||
				len(messages) != 0 {
				t.Errorf("status before start: %q %q %q %q %v, want tolvex 1.44.0-5257 notStarted, "+
					"no messages", name, version, status, messages, err)
			}
			if got := cloud.pollCount(t); got != polls {
				t.Errorf("the plugin polled the cloud before the host started it")
			}

			if ok, err := agent.Start(); !ok || err != nil {
				t.Fatalf("start: %v %v", ok, err)
			}
			if _, _, status, _, err := agent.Status(); status != "running" || err != nil {
				t.Errorf("status after start %q %v, want running", status, err)
			}
			view := cloud.waitTerminal(t, command, 90*time.Second)
			last := view.Updates[len(view.Updates)-1].Body
			if view.LifecycleState != "SUCCEEDED" || last.OutputContent.Text != home.tmpDir() {
				t.Errorf("command %s with output %q, want SUCCEEDED with the plugin's TMPDIR %q",
					view.LifecycleState, last.OutputContent.Text, home.tmpDir())
			}
			if _, _, status, messages, err := agent.Status(); status != "running" ||
				len(messages) != 0 || err != nil {
				t.Errorf("status after a poll: %q %q %v, want running, no messages", status,
					messages, err)
			}

			if ok, err := agent.Stop(); !ok || err != nil {
				t.Fatalf("stop: %v %v", ok, err)
			}
			// Stopping leaves the reported state alone, and the plugin still answers.
			if _, _, status, _, err := agent.Status(); status != "running" || err != nil {
				t.Errorf("status after stop %q %v, want running", status, err)
			}
			if n := strings.Count(home.log(), "stopping tolvex plugin"); n != 1 {
				t.Errorf("the agent stopped %d times, want once", n)
			}

			client.Kill()
			if !client.Exited() {
				t.Errorf("the plugin process still runs after the client was killed")
			}
			if _, err := os.Stat(socket); !os.IsNotExist(err) {
				t.Errorf("socket file after kill: %v, want it gone", err)
			}
		})
	}
}
